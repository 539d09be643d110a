// A child process for tests (a Python peer server, curl): started with a pipe on its
// stdout, stopped (SIGTERM, then SIGKILL) when the object goes.
//
//   qorv_testing::ScriptedProcess peer({"/usr/bin/python3", script, "--lifetime", "60"});
//   auto line = peer.read_line(std::chrono::seconds(10));  // "PORTS 41000 41001"
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qorv_testing {

class ScriptedProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ScriptedProcess(const std::vector<std::string>& argv);
  ~ScriptedProcess();
  ScriptedProcess(const ScriptedProcess&) = delete;
  ScriptedProcess& operator=(const ScriptedProcess&) = delete;

  // The next line of its stdout, without the newline; nullopt at its end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything it writes until it exits (or the time-out kills it), and its exit status.
  std::pair<std::string, int> read_all(std::chrono::milliseconds timeout);

  // Runs a program to completion; returns its stdout and exit status (-1 when killed).
  static std::pair<std::string, int> run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout);

 private:
  void stop() noexcept;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  int status_ = -1;
};

}  // namespace qorv_testing
