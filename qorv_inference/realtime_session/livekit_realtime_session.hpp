// [BETA] Defines a realtime session module to interact with LiveKit services.
//
//   qorv_inference::realtime_session::livekit::RoomFactory rooms = my_room_factory();
//   qorv_inference::realtime_session::LiveKitRealtimeSession session(
//       "wss://my-project.livekit.cloud", std::nullopt, std::nullopt, "support-room",
//       std::nullopt, std::nullopt, rooms);   // keys from LIVEKIT_API_KEY / LIVEKIT_API_SECRET
//   co_await session.start();
//
// The session joins a room with an access token of its own (HS256, one video grant to join
// that room), publishes the caller's audio as the microphone track "input_audio" and turns
// the agent's audio tracks and the "lk.transcription" text streams into output events. The
// room itself is a WebRTC transport this library does not ship: give a factory of
// `livekit::Room` objects; without one construction fails with the missing-package error
// of the "livekit" extra.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorv_clients/key_variables.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"

namespace qorv_inference::realtime_session {

class FloatResampler;

namespace livekit {

// Defines valid keys in LiveKit Realtime Session.
struct Key {
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* LK_TRANSCRIPTION = "lk.transcription";
  static constexpr const char* LK_TRANSCRIPTION_FINAL = "lk.transcription_final";
  static constexpr const char* TRACK_SUBSCRIBED = "track_subscribed";
  static constexpr const char* TRUE = "true";
};

// The scale between signed 16-bit samples and floating-point samples.
inline constexpr double PCM16_MAX_ABS_VALUE = 32768.0;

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

struct VideoGrants {
  bool room_join = false;
  std::string room;
};

// The access-token builder: an HS256 JSON Web Token with `iss` the key, `sub` the identity,
// `nbf` now, `exp` after `ttl` (6 hours) and the grants under "video" in camelCase.
class AccessToken {
 public:
  AccessToken(std::string api_key, qorv_core::Secret api_secret);
  AccessToken& with_identity(std::string identity);
  AccessToken& with_grants(VideoGrants grants);
  AccessToken& with_ttl(std::int64_t seconds);
  std::string to_jwt() const;

 private:
  std::string api_key_;
  qorv_core::Secret api_secret_;
  std::string identity_;
  VideoGrants grants_;
  std::int64_t ttl_ = 6 * 60 * 60;
};

}  // namespace livekit

class LiveKitRealtimeOrchestrator : public BaseRealtimeOrchestrator {
 public:
  LiveKitRealtimeOrchestrator(std::shared_ptr<livekit::Room> room, qorv_core::TaskGroup& task_group,
                              std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                              std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                              InputStreamers input_streamers, OutputStreamers output_streamers,
                              std::shared_ptr<schema::RealtimeState> state,
                              qorv_core::Logger logger);

  std::shared_ptr<livekit::Room> room;
  std::shared_ptr<livekit::AudioSource> _audio_source;

  // Publishes the microphone track, then registers the track and text-stream handlers.
  qorv_core::Task<void> _setup_room();
  void _on_audio_output(std::shared_ptr<livekit::Track> track,
                        std::shared_ptr<livekit::RemoteTrackPublication> publication,
                        std::shared_ptr<livekit::RemoteParticipant> participant);
  void _on_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                       std::string participant_identity);
  qorv_core::Task<void> _process_audio_output(std::shared_ptr<livekit::AudioStream> audio_stream);
  qorv_core::Task<void> _process_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                                             std::string identity);
  // Silent frames (RMS below 0.001) and frames with more than 1 % spikes above 0.9.
  static bool _is_noise_audio(const livekit::AudioFrameEvent& audio_event);
  // One frame through the stream's resampler: samples scaled by 1/32768, resampled, scaled
  // back, clipped to [-32768, 32767] and truncated toward zero.
  static schema::RealtimeBytes _resample_audio(FloatResampler& resampler,
                                               const schema::RealtimeBytes& audio);
  // Floating-point samples back to 16-bit ones: scaled by 32768, clipped, truncated.
  static schema::RealtimeBytes _to_pcm16(std::span<const float> samples);

 protected:
  qorv_core::Task<void> _setup() override;
  qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) override;
  bool _has_receive_task() const override { return false; }
  bool _filters_interruptions() const override { return false; }
};

// [BETA] A realtime session module to interact with LiveKit services.
class LiveKitRealtimeSession : public BaseRealtimeSession {
 public:
  // Logs the beta notice; ImportError (extra "livekit") without `room_factory`; then
  // ValueError for a key or secret given neither here nor in the environment.
  explicit LiveKitRealtimeSession(std::string url, std::optional<std::string> api_key = std::nullopt,
                                  std::optional<qorv_core::Secret> api_secret = std::nullopt,
                                  std::optional<std::string> room_name = std::nullopt,
                                  std::optional<std::string> identity = std::nullopt,
                                  std::optional<qorv_core::RetryConfig> retry_config = std::nullopt,
                                  livekit::RoomFactory room_factory = {});

  std::string url;
  std::string api_key;
  qorv_core::Secret api_secret;
  std::string room_name;
  std::string identity;

  // The argument when non-empty, else the environment variable when non-empty, else
  // ValueError "If `<param>` is not provided, the `<var>` environment variable must be set.".
  static std::string _validate_credential(const std::optional<std::string>& credential,
                                          const std::string& param_name,
                                          qorv_clients::KeyVariable var_name);
  std::string _generate_token() const;

  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

 private:
  // The realtime component's (the constructor's body after the base's, and `_start`'s).
  friend struct RealtimeComponent;
  void initialize(std::string url, std::optional<std::string> api_key,
                  std::optional<qorv_core::Secret> api_secret, std::optional<std::string> room_name,
                  std::optional<std::string> identity, livekit::RoomFactory room_factory);
  qorv_core::Task<void> start_conversation(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state);
  livekit::RoomFactory room_factory_;
};

}  // namespace qorv_inference::realtime_session
