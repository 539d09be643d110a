// [BETA] The room interface a LiveKit session runs on: frames, tracks, the audio source and
// stream, text-stream readers, the local participant and the room itself. The library ships
// no WebRTC transport: a caller implements `Room` over theirs and hands the session a
// `RoomFactory`.
//
//   qorv_inference::realtime_session::livekit::RoomFactory rooms = my_room_factory();
//   std::shared_ptr<qorv_inference::realtime_session::livekit::Room> room = rooms();
//   co_await room->connect("wss://my-project.livekit.cloud", token);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"

namespace qorv_inference::realtime_session::livekit {

enum class TrackKind { KIND_UNKNOWN, KIND_AUDIO, KIND_VIDEO };
enum class TrackSource { SOURCE_UNKNOWN, SOURCE_CAMERA, SOURCE_MICROPHONE };

// 16-bit samples in native byte order.
struct AudioFrame {
  schema::RealtimeBytes data;
  int sample_rate = 0;
  int num_channels = 1;
  int samples_per_channel = 0;
  // Seconds: samples per channel over the rate (0 without a rate).
  double duration() const noexcept {
    return sample_rate > 0 ? static_cast<double>(samples_per_channel) / sample_rate : 0.0;
  }
};

struct AudioFrameEvent {
  AudioFrame frame;
};

// Where the caller's audio enters a published track. The room that publishes it sets
// `sink`; `capture_frame` awaits it, so the room's acceptance paces the sender.
class AudioSource {
 public:
  AudioSource(int sample_rate, int num_channels)
      : sample_rate(sample_rate), num_channels(num_channels) {}
  const int sample_rate;
  const int num_channels;
  std::function<qorv_core::Task<void>(AudioFrame)> sink;
  // RuntimeError when no room has published the source yet.
  qorv_core::Task<void> capture_frame(AudioFrame frame);
};

struct LocalAudioTrack {
  std::string name;
  std::shared_ptr<AudioSource> source;
  static std::shared_ptr<LocalAudioTrack> create_audio_track(std::string name,
                                                             std::shared_ptr<AudioSource> source);
};

struct TrackPublishOptions {
  TrackSource source = TrackSource::SOURCE_UNKNOWN;
};

// A remote track the room subscribed; an audio track yields its frames until it ends.
class Track {
 public:
  virtual ~Track() = default;
  virtual TrackKind kind() const = 0;
  // The next frame; none at the end of the track.
  virtual qorv_core::Task<std::optional<AudioFrame>> read_frame() = 0;
};

struct RemoteTrackPublication {
  std::string sid;
};

struct RemoteParticipant {
  std::string identity;
};

// The frames of one remote audio track.
class AudioStream {
 public:
  explicit AudioStream(std::shared_ptr<Track> track) : track_(std::move(track)) {}
  // The next frame event; none once the stream ended.
  qorv_core::Task<std::optional<AudioFrameEvent>> next();

 private:
  std::shared_ptr<Track> track_;
};

struct TextStreamInfo {
  std::optional<std::map<std::string, std::string>> attributes;
};

// One incoming text stream: its attributes, then its chunks as they arrive.
class TextStreamReader {
 public:
  virtual ~TextStreamReader() = default;
  TextStreamInfo info;
  // The next chunk; none at the end of the stream.
  virtual qorv_core::Task<std::optional<std::string>> next_chunk() = 0;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  std::string identity;
  virtual qorv_core::Task<void> publish_track(std::shared_ptr<LocalAudioTrack> track,
                                              TrackPublishOptions options) = 0;
};

// The room operations the session and its orchestrator call. Handlers are plain callables,
// called on the conversation's executor and not awaited.
class Room {
 public:
  using TrackSubscribedHandler =
      std::function<void(std::shared_ptr<Track>, std::shared_ptr<RemoteTrackPublication>,
                         std::shared_ptr<RemoteParticipant>)>;
  using TextStreamHandler =
      std::function<void(std::shared_ptr<TextStreamReader>, std::string participant_identity)>;

  virtual ~Room() = default;
  virtual qorv_core::Task<void> connect(std::string url, std::string token) = 0;
  virtual qorv_core::Task<void> disconnect() = 0;
  virtual LocalParticipant& local_participant() = 0;
  virtual void on(std::string event, TrackSubscribedHandler handler) = 0;
  virtual void register_text_stream_handler(std::string topic, TextStreamHandler handler) = 0;
};

// A new, unconnected room for each conversation.
using RoomFactory = std::function<std::shared_ptr<Room>()>;

}  // namespace qorv_inference::realtime_session::livekit
