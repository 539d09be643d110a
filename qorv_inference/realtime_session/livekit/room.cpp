/*
 * Moves audio frames between a conversation and a room: outgoing frames go through the sink that
 * the publishing room installs on the source, while incoming frames are pulled from a track one by
 * one until an empty result marks its end.
 */
#include "qorv_inference/realtime_session/livekit/room.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::realtime_session::livekit {

qorv_core::Task<void> AudioSource::capture_frame(AudioFrame frame) {
  if (!sink) throw qorv_core::RuntimeError("The audio source is not published in a room.");
  co_await sink(std::move(frame));
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create_audio_track(
    std::string name, std::shared_ptr<AudioSource> source) {
  auto track = std::make_shared<LocalAudioTrack>();
  track->name = std::move(name);
  track->source = std::move(source);
  return track;
}

qorv_core::Task<std::optional<AudioFrameEvent>> AudioStream::next() {
  std::optional<AudioFrame> frame = co_await track_->read_frame();
  if (!frame) co_return std::nullopt;
  co_return AudioFrameEvent{std::move(*frame)};
}

}  // namespace qorv_inference::realtime_session::livekit
