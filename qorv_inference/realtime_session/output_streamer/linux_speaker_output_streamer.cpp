/*
 * Plays the model's audio by piping raw PCM into an aplay child process. initialize starts the
 * player, handle feeds it one audio event at a time, and close shuts the pipe and ends the
 * process. A playback error is logged and then turned into a cancellation, which stops the output
 * task rather than surfacing as a device failure.
 */
#include "qorv_inference/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

#include <chrono>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/realtime_session/child_process.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/platform.hpp"

namespace qorv_inference::realtime_session::output_streamer {

using constants::OutputAudioConfig;

const std::vector<std::string>& PLAY_CMD() {
  // Raw input carries no header, so format, channels and rate must be spelled out and match the
  // audio sent; the final "-" makes aplay read standard input.
  static const std::vector<std::string> cmd{"aplay",
                                            "-f",
                                            "S16_LE",
                                            "-c",
                                            std::to_string(OutputAudioConfig::CHANNELS),
                                            "-r",
                                            std::to_string(OutputAudioConfig::SAMPLE_RATE),
                                            "-t",
                                            "raw",
                                            "-"};
  return cmd;
}

LinuxSpeakerOutputStreamer::~LinuxSpeakerOutputStreamer() = default;

qorv_core::Task<void> LinuxSpeakerOutputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_) {
  // Checked first, so on another platform no process is started.
  validate_platform({"linux"}, _class_name());
  co_await BaseOutputStreamer::initialize(std::move(state_));
  play_process = co_await realtime_session::detail::ChildProcess::start(PLAY_CMD(), realtime_session::detail::ChildProcess::Pipe::STDIN);
}

qorv_core::Task<void> LinuxSpeakerOutputStreamer::handle(const schema::RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type != schema::RealtimeDataType::AUDIO) co_return;
  std::exception_ptr device_error;
  try {
    // Without a player, the event takes the same path as a failed write: logged, then cancelled.
    if (!play_process) throw qorv_core::OSError("[Errno 32] Broken pipe");
    const std::string pcm = event.text();
    co_await play_process->write_all(pcm);
    // DELAY is in seconds as a floating-point number, so it is cast to the clock's own integer
    // ticks.
    co_await qorv_core::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(OutputAudioConfig::DELAY)));
  } catch (const qorv_core::OSError&) {
    // Only device errors are held here; a cancellation or another exception leaves handle
    // unchanged.
    device_error = std::current_exception();
  }
  if (device_error) {
    // The cancellation below ends only the output task: leave a trace of why.
    _logger().error("Linux speaker playback failed: " + qorv_core::error_message(device_error));
    throw qorv_core::CancelledError("");
  }
}

qorv_core::Task<void> LinuxSpeakerOutputStreamer::close() {
  std::exception_ptr held;
  try {
    if (play_process) {
      // The pipe is closed before the process is told to end, so no more audio can be written to
      // it.
      play_process->close_pipe();
      co_await play_process->terminate_and_wait();
    }
  } catch (...) {
    // Kept rather than thrown, because the base close must still run and a co_await is not allowed
    // inside a catch block. The error is rethrown after it.
    held = std::current_exception();
  }
  co_await BaseOutputStreamer::close();
  if (held) std::rethrow_exception(held);
}

}  // namespace qorv_inference::realtime_session::output_streamer
