#include "qorv_inference/realtime_session/input_streamer/linux_mic_input_streamer.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/realtime_session/child_process.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/platform.hpp"

namespace qorv_inference::realtime_session::input_streamer {

using constants::InputAudioConfig;

const std::vector<std::string>& RECORD_CMD() {
  static const std::vector<std::string> cmd{"arecord",
                                            "-f",
                                            "S16_LE",
                                            "-c",
                                            std::to_string(InputAudioConfig::CHANNELS),
                                            "-r",
                                            std::to_string(InputAudioConfig::SAMPLE_RATE),
                                            "-t",
                                            "raw",
                                            "-"};
  return cmd;
}

const std::size_t CHUNK_SIZE = static_cast<std::size_t>(
    static_cast<double>(InputAudioConfig::SAMPLE_RATE) * InputAudioConfig::CHANNELS *
    InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE);

LinuxMicInputStreamer::LinuxMicInputStreamer() { validate_platform({"linux"}, _class_name()); }

LinuxMicInputStreamer::~LinuxMicInputStreamer() = default;

qorv_core::Task<void> LinuxMicInputStreamer::stream_input() {
  _validate_initialization();
  closing_ = false;
  // Held here: close() may clear the base's fields while a read is pending.
  auto queue = input_queue;
  auto conversation = state;
  auto recorder = co_await realtime_session::detail::ChildProcess::start(RECORD_CMD(), realtime_session::detail::ChildProcess::Pipe::STDOUT);
  record_process = recorder;
  for (;;) {
    std::string chunk = co_await recorder->read_some(CHUNK_SIZE);
    if (chunk.empty()) {
      // The recorder's output has ended: stopped by close, or gone on its own (no device,
      // killed). Reading on would only spin on an empty pipe.
      if (closing_ || conversation->get_terminated()) throw qorv_core::CancelledError("");
      throw qorv_core::RuntimeError("Linux microphone recorder stopped.");
    }
    if (closing_) throw qorv_core::CancelledError("");
    co_await _check_termination();
    queue->put_nowait(schema::RealtimeEvent::input_audio(schema::to_bytes(chunk),
                                                         {{"mime_type", "audio/pcm"}}));
  }
}

qorv_core::Task<void> LinuxMicInputStreamer::close() {
  closing_ = true;
  std::exception_ptr held;
  try {
    if (record_process) {
      // A recorder blocked writing to a full pipe handles its signal only once the write
      // returns: closing our end first ends that write (a broken pipe) at once.
      record_process->close_pipe();
      co_await record_process->terminate_and_wait();
    }
  } catch (...) {
    held = std::current_exception();
  }
  co_await BaseInputStreamer::close();
  if (held) std::rethrow_exception(held);
}

}  // namespace qorv_inference::realtime_session::input_streamer
