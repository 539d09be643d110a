/*
 * Connects one LiveKit room to the conversation's event queues. Setup publishes the microphone
 * track and then registers two room handlers, which do no reading themselves but spawn a task in
 * the conversation's task group. Such a task reads its audio track or text stream to the end and
 * puts events on the shared output queue, so events of concurrent streams interleave. In the other
 * direction, audio events are wrapped as frames and awaited into the audio source, which accepts
 * them only after the room has published the track.
 */
#include "qorv_inference/realtime_session/livekit_realtime_orchestrator.hpp"

#include <map>
#include <optional>
#include <utility>

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/float_resampler.hpp"

namespace qorv_inference::realtime_session {

namespace {

using schema::RealtimeActivityType;
using schema::RealtimeDataType;
using schema::RealtimeEvent;

}  // namespace

// The source is created with the same rate and channel constants that _send_event stamps on its
// frames, so the two must change together. The object has to be owned by a shared_ptr, because
// setup and both handlers call shared_from_this.
LiveKitRealtimeOrchestrator::LiveKitRealtimeOrchestrator(
    std::shared_ptr<livekit::Room> room_, qorv_core::TaskGroup& tg,
    std::shared_ptr<schema::RealtimeEventQueue> in, std::shared_ptr<schema::RealtimeEventQueue> out,
    InputStreamers inputs, OutputStreamers outputs, std::shared_ptr<schema::RealtimeState> st,
    qorv_core::Logger logger)
    : BaseRealtimeOrchestrator(tg, std::move(in), std::move(out), std::move(inputs),
                               std::move(outputs), std::move(st), std::move(logger)),
      room(std::move(room_)),
      _audio_source(std::make_shared<livekit::AudioSource>(
          constants::InputAudioConfig::SAMPLE_RATE, constants::InputAudioConfig::CHANNELS)) {}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_setup() {
  co_await _setup_room();
}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_setup_room() {
  auto track =
      livekit::LocalAudioTrack::create_audio_track(livekit::Key::INPUT_AUDIO, _audio_source);
  livekit::TrackPublishOptions options;
  options.source = livekit::TrackSource::SOURCE_MICROPHONE;
  // Publishing is what gives the audio source its sink; a frame captured earlier raises
  // RuntimeError. If publishing throws, no handler has been registered.
  co_await room->local_participant().publish_track(track, options);
  // The handlers outlive the conversation in the room: they hold the orchestrator weakly,
  // and do nothing once it has gone with its task group.
  std::weak_ptr<LiveKitRealtimeOrchestrator> self =
      std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
  room->on(
      livekit::Key::TRACK_SUBSCRIBED,
      [self](std::shared_ptr<livekit::Track> t, std::shared_ptr<livekit::RemoteTrackPublication> p,
             std::shared_ptr<livekit::RemoteParticipant> who) {
        // The locked pointer keeps the orchestrator alive for the whole call, so shared_from_this
        // inside the handler has an owner to share.
        if (auto o = self.lock()) o->_on_audio_output(std::move(t), std::move(p), std::move(who));
      });
  room->register_text_stream_handler(
      livekit::Key::LK_TRANSCRIPTION,
      [self](std::shared_ptr<livekit::TextStreamReader> reader, std::string identity) {
        if (auto o = self.lock()) o->_on_text_output(std::move(reader), std::move(identity));
      });
}

namespace {

// A free coroutine takes self by value, so its frame owns the orchestrator for as long as the task
// runs. The member coroutine it awaits holds only a raw this pointer and would dangle without it.
qorv_core::Task<void> run_audio(std::shared_ptr<LiveKitRealtimeOrchestrator> self,
                                std::shared_ptr<livekit::AudioStream> stream) {
  co_await self->_process_audio_output(std::move(stream));
}

qorv_core::Task<void> run_text(std::shared_ptr<LiveKitRealtimeOrchestrator> self,
                               std::shared_ptr<livekit::TextStreamReader> reader,
                               std::string identity) {
  co_await self->_process_text_output(std::move(reader), std::move(identity));
}

}  // namespace

void LiveKitRealtimeOrchestrator::_on_audio_output(std::shared_ptr<livekit::Track> track,
                                                   std::shared_ptr<livekit::RemoteTrackPublication>,
                                                   std::shared_ptr<livekit::RemoteParticipant>) {
  // A null track, video and unknown kinds are ignored; they start no task.
  if (!track || track->kind() != livekit::TrackKind::KIND_AUDIO) return;
  auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
  // The handler is a plain function and cannot await, so reading moves to a task of its own. Two
  // audio tracks therefore get two tasks, each with its own resampler.
  task_group.spawn(run_audio(self, std::make_shared<livekit::AudioStream>(std::move(track))));
}

void LiveKitRealtimeOrchestrator::_on_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                                                  std::string participant_identity) {
  auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
  task_group.spawn(run_text(self, std::move(reader), std::move(participant_identity)));
}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_process_audio_output(
    std::shared_ptr<livekit::AudioStream> audio_stream) {
  // One resampler per track, kept from frame to frame (rebuilt if the track's rate changes).
  // What a resampler still holds goes out before the audio after it: the filter's delay is
  // some hundreds of samples, the end of every answer otherwise.
  std::unique_ptr<FloatResampler> resampler;
  // Has a meaning only while resampler is set: it is the input rate that resampler was built for.
  int resampler_rate = 0;
  auto put_tail = [&] {
    if (!resampler) return;
    const std::vector<float> tail = resampler->flush();
    // Resetting after the flush makes the loop build a fresh resampler if the new rate needs one,
    // and keeps a drained filter from being used again.
    resampler.reset();
    if (!tail.empty()) output_queue->put_nowait(RealtimeEvent::output_audio(_to_pcm16(tail)));
  };
  for (;;) {
    std::optional<livekit::AudioFrameEvent> event = co_await audio_stream->next();
    if (!event) break;
    // Gated frames are dropped before the rate is looked at, so they neither enter the filter nor
    // trigger a flush.
    if (_is_noise_audio(*event)) continue;
    const int rate = event->frame.sample_rate;
    schema::RealtimeBytes bytes = event->frame.data;
    // If a track goes from 48000 to 16000, the tail of the 48000 filter is queued first and a new
    // resampler is then built for 16000. If it goes to the output rate instead, the tail is queued
    // and the frame follows unchanged.
    if (resampler && resampler_rate != rate) put_tail();
    if (rate != constants::OutputAudioConfig::SAMPLE_RATE) {
      if (!resampler) {
        resampler =
            std::make_unique<FloatResampler>(rate, constants::OutputAudioConfig::SAMPLE_RATE);
        resampler_rate = rate;
      }
      bytes = _resample_audio(*resampler, bytes);
    }
    output_queue->put_nowait(RealtimeEvent::output_audio(std::move(bytes)));
  }
  // Reached when the track ends normally. If next() throws or the task is cancelled, the samples
  // still in the filter are not queued.
  put_tail();
}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_process_text_output(
    std::shared_ptr<livekit::TextStreamReader> reader, std::string identity) {
  std::map<std::string, std::string> attributes;
  if (reader->info.attributes) attributes = *reader->info.attributes;
  // A stream sent under the local participant's identity is the transcript of the caller's own
  // speech; any other identity counts as output.
  const bool is_output = identity != room->local_participant().identity;
  auto found = attributes.find(livekit::Key::LK_TRANSCRIPTION_FINAL);
  // A stream marked final is left before its first chunk is read, so it yields neither text nor a
  // text-complete activity. A missing attribute or any value other than exactly "true" reads on.
  if (found != attributes.end() && found->second == livekit::Key::TRUE) co_return;
  for (;;) {
    std::optional<std::string> chunk = co_await reader->next_chunk();
    if (!chunk) break;
    output_queue->put_nowait(is_output ? RealtimeEvent::output_text(std::move(*chunk))
                                       : RealtimeEvent::input_text(std::move(*chunk)));
  }
  // Sent once the stream has run out, hence after all of its text events. Input transcripts end
  // without an activity.
  if (is_output) {
    output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  }
}

bool LiveKitRealtimeOrchestrator::_is_noise_audio(const livekit::AudioFrameEvent& audio_event) {
  return livekit::is_noise_audio(audio_event);
}

schema::RealtimeBytes LiveKitRealtimeOrchestrator::_resample_audio(
    FloatResampler& resampler, const schema::RealtimeBytes& audio) {
  return livekit::resample_audio(resampler, audio);
}

schema::RealtimeBytes LiveKitRealtimeOrchestrator::_to_pcm16(std::span<const float> samples) {
  return livekit::to_pcm16(samples);
}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_send_event(const RealtimeEvent& event) {
  if (event.data_type == RealtimeDataType::TEXT) {
    _logger.warning("Text input is currently not supported in LiveKit realtime session.");
    co_return;
  }
  // Events that are neither text nor audio are skipped silently.
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  livekit::AudioFrame frame;
  frame.data = event.bytes();
  frame.sample_rate = constants::InputAudioConfig::SAMPLE_RATE;
  frame.num_channels = constants::InputAudioConfig::CHANNELS;
  // Bytes divided by the size of one sample across all channels: with one channel and 2-byte
  // samples, 640 bytes give 320.
  frame.samples_per_channel =
      static_cast<int>(frame.data.size() / (constants::InputAudioConfig::CHANNELS *
                                            constants::InputAudioConfig::BYTES_PER_SAMPLE));
  // Awaiting the capture lets the room slow the sender down instead of letting frames pile up
  // here.
  co_await _audio_source->capture_frame(std::move(frame));
}

}  // namespace qorv_inference::realtime_session
