// A child program with one socket-pair pipe, for the ALSA recorder and player.
//
//   auto recorder = co_await qorv_inference::realtime_session::detail::ChildProcess::start(argv, qorv_inference::realtime_session::detail::ChildProcess::Pipe::STDOUT);
//   std::string chunk = co_await recorder->read_some(3200);   // "" once its output has ended
//   co_await recorder->terminate_and_wait();                  // SIGTERM, SIGKILL after the grace
//
// The pipe is one end of a socket pair: writes to a program that has gone fail with an error
// (MSG_NOSIGNAL) instead of raising SIGPIPE in the host, whose signal handling stays untouched.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/task.hpp"

namespace qorv_inference::realtime_session::detail {

class ChildProcess {
 public:
  enum class Pipe { STDIN, STDOUT };
  static constexpr std::chrono::milliseconds DEFAULT_GRACE{2000};

  // Looks the program up on PATH; its standard error goes to the null device.
  // FileNotFoundError when the program does not exist, OSError for other failures.
  static qorv_core::Task<std::shared_ptr<ChildProcess>> start(std::vector<std::string> argv,
                                                             Pipe pipe);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const noexcept;
  // Up to `max_bytes` as soon as any are available; "" once the program's output has ended.
  qorv_core::Task<std::string> read_some(std::size_t max_bytes);
  // Every byte handed to the program (the socket's buffer drained far enough to take them).
  // OSError (broken pipe, connection reset) once the program has gone.
  qorv_core::Task<void> write_all(std::string_view data);
  bool has_pipe() const noexcept;
  void close_pipe() noexcept;
  // SIGTERM, then waits for the exit; SIGKILL once `grace` has passed. A program that is
  // already gone is no error.
  qorv_core::Task<void> terminate_and_wait(std::chrono::milliseconds grace = DEFAULT_GRACE);
  // True once the program has ended and been reaped.
  bool exited() const noexcept;
  // The exit status once reaped (-signal when killed by one).
  std::optional<int> exit_status() const noexcept;

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_inference::realtime_session::detail
