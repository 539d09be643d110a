#include "qorv_inference/realtime_session/pipecat_realtime_orchestrator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/stream_end.hpp"
#include "qorv_support/media/resampler.hpp"
#include "qorv_support/websocket/client.hpp"

#if defined(QORV_HAS_RT_PROTOBUF)
#include "qorv_inference/realtime_session/protocol/frames.pb.h"
#endif

namespace qorv_inference::realtime_session {

namespace pipecat {

using constants::OutputAudioConfig;

// Agent audio to 24 kHz mono. Audio at another rate goes through the connection's streaming
// resampler, which also mixes two channels down; stereo at 24 kHz is only mixed down. The
// resampler holds back up to one filter block, which comes out when that stream ends: at a
// change of the agent's format (ahead of the new format's audio), at an interruption and at
// the end of the agent's messages.
class AudioConverter {
 public:
  schema::RealtimeBytes convert(const std::string& audio, int rate, int channels) {
    std::string out;
    if (resampler_ && (rate_ != rate || channels_ != channels)) out = flush();
    if (rate == OutputAudioConfig::SAMPLE_RATE) {
      if (channels == 1) {
        out += audio;
        return schema::RealtimeBytes(out.begin(), out.end());
      }
      std::vector<std::int16_t> samples(audio.size() / 2);
      if (!samples.empty()) std::memcpy(samples.data(), audio.data(), samples.size() * 2);
      std::vector<std::int16_t> mono(samples.size() / 2);
      for (std::size_t i = 0; i < mono.size(); ++i) {
        // Integer division truncates toward zero, as the mix-down of two halves does.
        mono[i] = static_cast<std::int16_t>(
            (static_cast<int>(samples[2 * i]) + static_cast<int>(samples[2 * i + 1])) / 2);
      }
      schema::RealtimeBytes bytes(out.begin(), out.end());
      const auto* first = reinterpret_cast<const std::uint8_t*>(mono.data());
      bytes.insert(bytes.end(), first, first + mono.size() * 2);
      return bytes;
    }
    if (!resampler_) {
      resampler_ = std::make_unique<qorv_support::media::PcmResampler>(
          qorv_support::media::PcmResamplerOptions{.input_rate = rate,
                                                   .output_rate = OutputAudioConfig::SAMPLE_RATE,
                                                   .input_channels = channels,
                                                   .output_channels = OutputAudioConfig::CHANNELS});
      rate_ = rate;
      channels_ = channels;
    }
    out += resampler_->process(audio);
    return schema::RealtimeBytes(out.begin(), out.end());
  }

  // Ends the resampled stream: what the filter still holds (empty when none runs).
  std::string flush() {
    if (!resampler_) return {};
    std::string tail = resampler_->flush();
    resampler_.reset();
    return tail;
  }

 private:
  std::unique_ptr<qorv_support::media::PcmResampler> resampler_;
  int rate_ = 0;
  int channels_ = 0;
};

}  // namespace pipecat

namespace {

namespace ws = qorv_support::websocket;
using schema::RealtimeActivityType;
using schema::RealtimeDataType;
using schema::RealtimeEvent;

}  // namespace

PipecatRealtimeOrchestrator::PipecatRealtimeOrchestrator(
    std::shared_ptr<qorv_support::websocket::Connection> websocket_, qorv_core::TaskGroup& tg,
    std::shared_ptr<schema::RealtimeEventQueue> in, std::shared_ptr<schema::RealtimeEventQueue> out,
    InputStreamers inputs, OutputStreamers outputs, std::shared_ptr<schema::RealtimeState> st,
    qorv_core::Logger logger)
    : BaseRealtimeOrchestrator(tg, std::move(in), std::move(out), std::move(inputs),
                               std::move(outputs), std::move(st), std::move(logger)),
      websocket(std::move(websocket_)),
      converter_(std::make_unique<pipecat::AudioConverter>()) {}

PipecatRealtimeOrchestrator::~PipecatRealtimeOrchestrator() = default;

#if defined(QORV_HAS_RT_PROTOBUF)

qorv_core::Task<void> PipecatRealtimeOrchestrator::_send_event(const RealtimeEvent& event) {
  if (event.data_type == RealtimeDataType::TEXT) {
    _logger.warning("Text input is currently not supported in Pipecat realtime session.");
    co_return;
  }
  if (event.data_type == RealtimeDataType::IMAGE) {
    _logger.warning("Image input is currently not supported in Pipecat realtime session.");
    co_return;
  }
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  const auto* bytes = std::get_if<schema::RealtimeBytes>(&event.data);
  if (bytes == nullptr || bytes->empty()) co_return;
  std::exception_ptr failed;
  try {
    // Larger audio (a file's trailing silence) goes as several frames: the WebSocket client
    // writes a message above 4096 bytes as several WebSocket frames, and an agent that takes
    // each of those as a message would get the first 4,088 bytes without the format, which
    // is serialized after the audio.
    for (std::size_t at = 0; at < bytes->size(); at += pipecat::MAX_AUDIO_FRAME_BYTES) {
      const std::size_t n = std::min(pipecat::MAX_AUDIO_FRAME_BYTES, bytes->size() - at);
      ::pipecat::Frame frame;
      auto* audio = frame.mutable_audio();
      audio->set_audio(bytes->data() + at, n);
      audio->set_sample_rate(constants::InputAudioConfig::SAMPLE_RATE);
      audio->set_num_channels(constants::InputAudioConfig::CHANNELS);
      std::string wire = frame.SerializeAsString();
      co_await websocket->send_binary(std::move(wire));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // The agent ended the stream with a close handshake while this went out: the conversation's
  // end, as the receive loop's termination would make it.
  if (is_normal_close(failed)) _terminate();
  if (failed) std::rethrow_exception(failed);
}

qorv_core::Task<void> PipecatRealtimeOrchestrator::_receive_model_output() {
  // One pass: the termination is queued however it ends, normally only at a close handshake.
  WebSocketMessageHandler handle = [this](ws::Message message) -> qorv_core::Task<void> {
    if (message.is_text()) {
      _logger.warning("Ignoring unexpected text frame from Pipecat agent.");
      co_return;
    }
    ::pipecat::Frame frame;
    if (!frame.ParseFromString(message.data)) {
      try {
        throw qorv_core::ValueError("Error parsing message of type 'pipecat.Frame'");
      } catch (const qorv_core::ValueError& e) {
        _logger.warning_exc("Malformed Pipecat frame: %s", std::string(e.what()));
      }
      co_return;
    }
    co_await _process_model_output(frame);
  };
  // The agent's last block of converted audio goes out before the conversation ends.
  PassEnd at_end = [this] { end_output_audio(); };
  co_await receive_until_closed(*websocket, *input_queue, std::move(handle), std::move(at_end));
}

void PipecatRealtimeOrchestrator::end_output_audio() {
  std::string tail = converter_->flush();
  if (tail.empty()) return;
  output_queue->put_nowait(
      RealtimeEvent::output_audio(schema::RealtimeBytes(tail.begin(), tail.end())));
}

qorv_core::Task<void> PipecatRealtimeOrchestrator::_process_model_output(
    const ::pipecat::Frame& frame) {
  switch (frame.frame_case()) {
    case ::pipecat::Frame::kAudio: {
      auto audio = _convert_output_audio(frame.audio());
      if (audio) output_queue->put_nowait(RealtimeEvent::output_audio(std::move(*audio)));
      break;
    }
    case ::pipecat::Frame::kText:
      output_queue->put_nowait(RealtimeEvent::output_text(frame.text().text()));
      break;
    case ::pipecat::Frame::kTranscription:
      output_queue->put_nowait(RealtimeEvent::input_text(frame.transcription().text()));
      break;
    case ::pipecat::Frame::kMessage:
      output_queue->put_nowait(RealtimeEvent::output_text(frame.message().data()));
      break;
    case ::pipecat::Frame::kInterruption:
      // The interrupted answer's last block, so the next answer starts a stream of its own
      // (dropped with the rest of that answer by the output loop).
      end_output_audio();
      co_await state->set_interruption(true);
      output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
      break;
    default:
      _logger.info("Ignoring unsupported Pipecat frame type: %s", std::string("None"));
      break;
  }
}

std::optional<schema::RealtimeBytes> PipecatRealtimeOrchestrator::_convert_output_audio(
    const ::pipecat::AudioRawFrame& audio) {
  const int rate = audio.sample_rate() != 0 ? static_cast<int>(audio.sample_rate())
                                            : constants::OutputAudioConfig::SAMPLE_RATE;
  const std::uint32_t channels =
      audio.num_channels() != 0
          ? audio.num_channels()
          : static_cast<std::uint32_t>(constants::OutputAudioConfig::CHANNELS);
  if (channels != 1 && channels != 2) {
    _logger.warning("Ignoring Pipecat audio frame with unsupported channel count: %s",
                    std::to_string(channels));
    return std::nullopt;
  }
  return converter_->convert(audio.audio(), rate, static_cast<int>(channels));
}

#else

qorv_core::Task<void> PipecatRealtimeOrchestrator::_send_event(const RealtimeEvent&) {
  co_return;
}
qorv_core::Task<void> PipecatRealtimeOrchestrator::_receive_model_output() {
  co_return;
}
qorv_core::Task<void> PipecatRealtimeOrchestrator::_process_model_output(const ::pipecat::Frame&) {
  co_return;
}
std::optional<schema::RealtimeBytes> PipecatRealtimeOrchestrator::_convert_output_audio(
    const ::pipecat::AudioRawFrame&) {
  return std::nullopt;
}

#endif

}  // namespace qorv_inference::realtime_session
