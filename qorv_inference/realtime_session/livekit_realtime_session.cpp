#include "qorv_inference/realtime_session/livekit_realtime_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <cstdio>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/float_resampler.hpp"
#include "qorv_support/crypto/crypto.hpp"

namespace qorv_inference::realtime_session {

namespace livekit {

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

AccessToken::AccessToken(std::string api_key, qorv_core::Secret api_secret)
    : api_key_(std::move(api_key)), api_secret_(std::move(api_secret)) {}

AccessToken& AccessToken::with_identity(std::string identity) {
  identity_ = std::move(identity);
  return *this;
}

AccessToken& AccessToken::with_grants(VideoGrants grants) {
  grants_ = std::move(grants);
  return *this;
}

AccessToken& AccessToken::with_ttl(std::int64_t seconds) {
  ttl_ = seconds;
  return *this;
}

std::string AccessToken::to_jwt() const {
  namespace crypto = qorv_support::crypto;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  qorv_core::Json video = qorv_core::Json::object();
  if (grants_.room_join) video["roomJoin"] = true;
  if (!grants_.room.empty()) video["room"] = grants_.room;
  qorv_core::Json claims = qorv_core::Json::object();
  claims["video"] = std::move(video);
  claims["iss"] = api_key_;
  if (!identity_.empty()) claims["sub"] = identity_;
  claims["nbf"] = now;
  claims["exp"] = now + ttl_;
  const std::string header = crypto::base64url_encode(R"({"alg":"HS256"})");
  const std::string input = header + "." + crypto::base64url_encode(claims.dump());
  return input + "." +
         crypto::base64url_encode(crypto::hmac(crypto::Hash::SHA256, api_secret_.reveal(), input));
}

}  // namespace livekit

namespace {

using schema::RealtimeActivityType;
using schema::RealtimeDataType;
using schema::RealtimeEvent;

constexpr const char* LIVEKIT_BETA_NOTICE =
    "The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in "
    "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
    "avoid using it in production environments.";

// A random (version 4) UUID in its canonical lower-case form.
std::string random_uuid() {
  std::random_device device;
  std::uint8_t b[16];
  for (auto& byte : b) byte = static_cast<std::uint8_t>(device());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::vector<std::int16_t> samples_of(const schema::RealtimeBytes& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace

LiveKitRealtimeOrchestrator::LiveKitRealtimeOrchestrator(
    std::shared_ptr<livekit::Room> room_, qorv_core::TaskGroup& tg,
    std::shared_ptr<schema::RealtimeEventQueue> in, std::shared_ptr<schema::RealtimeEventQueue> out,
    InputStreamers inputs, OutputStreamers outputs, std::shared_ptr<schema::RealtimeState> st,
    qorv_core::Logger logger)
    : BaseRealtimeOrchestrator(tg, std::move(in), std::move(out), std::move(inputs),
                               std::move(outputs), std::move(st), std::move(logger)),
      room(std::move(room_)),
      _audio_source(std::make_shared<livekit::AudioSource>(constants::InputAudioConfig::SAMPLE_RATE,
                                                           constants::InputAudioConfig::CHANNELS)) {}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_setup() { co_await _setup_room(); }

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_setup_room() {
  auto track = livekit::LocalAudioTrack::create_audio_track(livekit::Key::INPUT_AUDIO, _audio_source);
  livekit::TrackPublishOptions options;
  options.source = livekit::TrackSource::SOURCE_MICROPHONE;
  co_await room->local_participant().publish_track(track, options);
  // The handlers outlive the conversation in the room: they hold the orchestrator weakly,
  // and do nothing once it has gone with its task group.
  std::weak_ptr<LiveKitRealtimeOrchestrator> self =
      std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
  room->on(livekit::Key::TRACK_SUBSCRIBED,
           [self](std::shared_ptr<livekit::Track> t, std::shared_ptr<livekit::RemoteTrackPublication> p,
                  std::shared_ptr<livekit::RemoteParticipant> who) {
             if (auto o = self.lock()) o->_on_audio_output(std::move(t), std::move(p), std::move(who));
           });
  room->register_text_stream_handler(
      livekit::Key::LK_TRANSCRIPTION,
      [self](std::shared_ptr<livekit::TextStreamReader> reader, std::string identity) {
        if (auto o = self.lock()) o->_on_text_output(std::move(reader), std::move(identity));
      });
}

namespace {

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

void LiveKitRealtimeOrchestrator::_on_audio_output(
    std::shared_ptr<livekit::Track> track, std::shared_ptr<livekit::RemoteTrackPublication>,
    std::shared_ptr<livekit::RemoteParticipant>) {
  if (!track || track->kind() != livekit::TrackKind::KIND_AUDIO) return;
  auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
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
  std::unique_ptr<FloatResampler> resampler;
  int resampler_rate = 0;
  for (;;) {
    std::optional<livekit::AudioFrameEvent> event = co_await audio_stream->next();
    if (!event) break;
    if (_is_noise_audio(*event)) continue;
    const int rate = event->frame.sample_rate;
    schema::RealtimeBytes bytes = event->frame.data;
    if (rate != constants::OutputAudioConfig::SAMPLE_RATE) {
      if (!resampler || resampler_rate != rate) {
        resampler = std::make_unique<FloatResampler>(rate, constants::OutputAudioConfig::SAMPLE_RATE);
        resampler_rate = rate;
      }
      bytes = _resample_audio(*resampler, bytes);
    }
    output_queue->put_nowait(RealtimeEvent::output_audio(std::move(bytes)));
  }
}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_process_text_output(
    std::shared_ptr<livekit::TextStreamReader> reader, std::string identity) {
  std::map<std::string, std::string> attributes;
  if (reader->info.attributes) attributes = *reader->info.attributes;
  const bool is_output = identity != room->local_participant().identity;
  auto found = attributes.find(livekit::Key::LK_TRANSCRIPTION_FINAL);
  if (found != attributes.end() && found->second == livekit::Key::TRUE) co_return;
  for (;;) {
    std::optional<std::string> chunk = co_await reader->next_chunk();
    if (!chunk) break;
    output_queue->put_nowait(is_output ? RealtimeEvent::output_text(std::move(*chunk))
                                       : RealtimeEvent::input_text(std::move(*chunk)));
  }
  if (is_output) {
    output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  }
}

bool LiveKitRealtimeOrchestrator::_is_noise_audio(const livekit::AudioFrameEvent& audio_event) {
  const auto& frame = audio_event.frame;
  if (frame.data.size() < 2 || frame.duration() <= 0) return true;
  const std::vector<std::int16_t> samples = samples_of(frame.data);
  double squares = 0;
  std::size_t spikes = 0;
  for (std::int16_t s : samples) {
    const float value = static_cast<float>(s / livekit::PCM16_MAX_ABS_VALUE);
    squares += static_cast<double>(value) * value;
    if (std::fabs(value) > static_cast<float>(constants::NoiseThreshold::SPIKE)) ++spikes;
  }
  const double n = static_cast<double>(samples.size());
  const double rms = std::sqrt(squares / n);
  const double spike_share = static_cast<double>(spikes) / n;
  return rms < constants::NoiseThreshold::RMS || spike_share > constants::NoiseThreshold::SPIKE_RATIO;
}

schema::RealtimeBytes LiveKitRealtimeOrchestrator::_resample_audio(FloatResampler& resampler,
                                                                   const schema::RealtimeBytes& audio) {
  const std::vector<std::int16_t> samples = samples_of(audio);
  std::vector<float> scaled(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    scaled[i] = static_cast<float>(samples[i] / livekit::PCM16_MAX_ABS_VALUE);
  }
  const std::vector<float> resampled = resampler.process(std::span<const float>(scaled));
  return _to_pcm16(resampled);
}

schema::RealtimeBytes LiveKitRealtimeOrchestrator::_to_pcm16(std::span<const float> samples) {
  schema::RealtimeBytes out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double value = std::clamp(static_cast<double>(samples[i]) * livekit::PCM16_MAX_ABS_VALUE,
                                    -livekit::PCM16_MAX_ABS_VALUE, livekit::PCM16_MAX_ABS_VALUE - 1);
    const auto sample = static_cast<std::int16_t>(value);  // truncation toward zero
    std::memcpy(out.data() + 2 * i, &sample, 2);
  }
  return out;
}

qorv_core::Task<void> LiveKitRealtimeOrchestrator::_send_event(const RealtimeEvent& event) {
  if (event.data_type == RealtimeDataType::TEXT) {
    _logger.warning("Text input is currently not supported in LiveKit realtime session.");
    co_return;
  }
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  livekit::AudioFrame frame;
  frame.data = event.bytes();
  frame.sample_rate = constants::InputAudioConfig::SAMPLE_RATE;
  frame.num_channels = constants::InputAudioConfig::CHANNELS;
  frame.samples_per_channel = static_cast<int>(
      frame.data.size() /
      (constants::InputAudioConfig::CHANNELS * constants::InputAudioConfig::BYTES_PER_SAMPLE));
  co_await _audio_source->capture_frame(std::move(frame));
}

void LiveKitRealtimeSession::initialize(std::string url_, std::optional<std::string> key,
                                        std::optional<qorv_core::Secret> secret,
                                        std::optional<std::string> room,
                                        std::optional<std::string> who,
                                        livekit::RoomFactory factory) {
  room_factory_ = std::move(factory);
  _logger.info(LIVEKIT_BETA_NOTICE);
  // The room transport comes from the caller; without one the "livekit" extra is missing.
  if (room_factory_) {
    qorv_core::check_optional_packages({"soxr"}, {.extras = std::vector<std::string>{"livekit"}});
  } else {
    qorv_core::check_optional_packages({"livekit", "soxr"},
                                       {.extras = std::vector<std::string>{"livekit"}});
  }
  url = std::move(url_);
  api_key = _validate_credential(key, "api_key", "LIVEKIT_API_KEY");
  std::optional<std::string> secret_text;
  if (secret) secret_text = secret->reveal();
  api_secret = qorv_core::Secret(_validate_credential(secret_text, "api_secret", "LIVEKIT_API_SECRET"));
  room_name = room && !room->empty() ? *room : random_uuid();
  identity = who && !who->empty() ? *who : random_uuid();
}

std::string LiveKitRealtimeSession::_validate_credential(
    const std::optional<std::string>& credential, const std::string& param_name,
    qorv_clients::KeyVariable var_name) {
  if (credential && !credential->empty()) return *credential;
  if (auto value = qorv_clients::find_api_key(std::nullopt, var_name)) return value->reveal();
  throw qorv_core::ValueError("If `" + param_name + "` is not provided, the `" +
                              std::string(var_name.name()) + "` environment variable must be set.");
}

std::string LiveKitRealtimeSession::_generate_token() const {
  livekit::VideoGrants grants;
  grants.room_join = true;
  grants.room = room_name;
  return livekit::AccessToken(api_key, api_secret).with_identity(identity).with_grants(grants).to_jwt();
}

qorv_core::Task<void> LiveKitRealtimeSession::start_conversation(
    InputStreamers inputs, OutputStreamers outputs, std::shared_ptr<schema::RealtimeState> state) {
  _logger.info("Starting 'LiveKitRealtimeSession'.");
  auto room = std::make_shared<std::shared_ptr<livekit::Room>>();
  ConversationBlock block = [this, room, inputs, outputs,
                             state](std::shared_ptr<TerminationMark> mark) -> qorv_core::Task<void> {
    *room = room_factory_();
    if (!*room) throw qorv_core::RuntimeError("The LiveKit room factory gave no room.");
    const std::string token = _generate_token();
    co_await (*room)->connect(url, token);
    auto input_queue = std::make_shared<schema::RealtimeEventQueue>();
    auto output_queue = std::make_shared<schema::RealtimeEventQueue>();
    std::exception_ptr ended;
    try {
      auto body = [&](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
        auto orchestrator = std::make_shared<LiveKitRealtimeOrchestrator>(
            *room, tg, input_queue, output_queue, inputs, outputs, state, _logger);
        orchestrator->termination_mark = mark;
        co_await orchestrator->start();
        throw qorv_core::CancelledError("");
      };
      co_await qorv_core::TaskGroup::run(std::move(body));
    } catch (...) {
      ended = std::current_exception();
    }
    if (ended && !qorv_core::is_cancellation(ended)) {
      // A failed conversation leaves the room too; its own error wins over the disconnect's.
      std::exception_ptr disconnect_error;
      try {
        co_await (*room)->disconnect();
      } catch (...) {
        disconnect_error = std::current_exception();
      }
      if (disconnect_error) {
        _logger.warning("Failed to leave the LiveKit room: %s",
                        qorv_core::error_message(disconnect_error));
      }
    }
    if (ended) std::rethrow_exception(ended);
  };
  // On the cancellation path (the termination, or the caller's) the room is left before the
  // success line; every task of the group has ended by then.
  auto on_cancelled = [room]() -> qorv_core::Task<void> {
    if (*room) co_await (*room)->disconnect();
  };
  co_await _run_conversation(std::move(block), std::move(on_cancelled));
}

}  // namespace qorv_inference::realtime_session
