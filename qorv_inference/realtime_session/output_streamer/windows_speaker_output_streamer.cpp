/*
 * Plays 16-bit PCM events on a PortAudio output stream, with the write, stop and close calls moved
 * to workers by asyncify. initialize opens and starts the stream, handle copies each audio payload
 * into samples and writes them, and close releases the device before the base class drops the
 * state. The worker gets its own shared pointer, so the stream object stays alive for as long as a
 * call on it runs.
 */
#include "qorv_inference/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"

#include <cstdint>
#include <cstring>
#include <ios>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/realtime_session/portaudio_stream.hpp"

namespace qorv_inference::realtime_session::output_streamer {

using constants::OutputAudioConfig;
using realtime_session::detail::PortAudioStream;

namespace {

void write_samples(std::shared_ptr<PortAudioStream> stream, std::vector<std::int16_t> samples) {
  try {
    stream->write(samples);
  } catch (const std::ios_base::failure& e) {
    // handle catches OSError alone, so a failure left as std::ios_base::failure would get past it
    // without the log entry or the cancellation.
    throw qorv_core::OSError(e.what());
  }
}

void stop_and_close(std::shared_ptr<PortAudioStream> stream) {
  // The stream's lock waits for a write still running on another worker.
  try {
    if (stream->active()) stream->stop();
    stream->close();
  } catch (const std::exception&) {
  }
}

}  // namespace

WindowsSpeakerOutputStreamer::~WindowsSpeakerOutputStreamer() = default;

qorv_core::Task<void> WindowsSpeakerOutputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_) {
  validate_platform({"win"}, _class_name());
  PortAudioStream::check_library();  // an unusable library fails before the state is stored
  co_await BaseOutputStreamer::initialize(std::move(state_));
  stream = PortAudioStream::open_output(OutputAudioConfig::SAMPLE_RATE, OutputAudioConfig::CHANNELS);
  stream->start();
}

qorv_core::Task<void> WindowsSpeakerOutputStreamer::handle(const schema::RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type != schema::RealtimeDataType::AUDIO) co_return;
  const auto bytes = event.bytes();
  // One sample for every channel. With one channel a frame is 2 bytes, so 4800 bytes make 2400
  // samples and 4801 bytes are refused.
  const std::size_t frame = sizeof(std::int16_t) * static_cast<std::size_t>(OutputAudioConfig::CHANNELS);
  if (bytes.size() % frame != 0) {
    throw qorv_core::ValueError("buffer size must be a multiple of element size: " +
                                std::to_string(bytes.size()) + " bytes.");
  }
  std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
  // Copying avoids reading the bytes through an int16_t pointer, which alignment and aliasing
  // rules do not allow. An empty payload is skipped because data() may then be null.
  if (!bytes.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  std::exception_ptr device_error;
  try {
    // The state can be set while the stream is still null, since initialize stores it before
    // opening the device. This case takes the same path as a device failure.
    if (!stream) throw qorv_core::OSError("Stream is closed");
    auto write = qorv_core::asyncify(write_samples);
    co_await write(stream, std::move(samples));
    co_await qorv_core::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(OutputAudioConfig::DELAY)));
  } catch (const qorv_core::OSError&) {
    device_error = std::current_exception();
  }
  if (device_error) {
    // The cancellation below ends only the output task: leave a trace of why.
    _logger().error("Windows speaker playback failed: " + qorv_core::error_message(device_error));
    throw qorv_core::CancelledError("");
  }
}

qorv_core::Task<void> WindowsSpeakerOutputStreamer::close() {
  // co_await is not allowed in a catch handler, so a cancellation is kept here and rethrown only
  // after the base close has cleared the state. Other failures of the release are dropped and do
  // not stop that close.
  std::exception_ptr cancelled;
  if (stream) {
    try {
      auto release = qorv_core::asyncify(stop_and_close);
      co_await release(stream);
    } catch (...) {
      if (qorv_core::is_cancellation(std::current_exception())) cancelled = std::current_exception();
    }
  }
  co_await BaseOutputStreamer::close();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace qorv_inference::realtime_session::output_streamer
