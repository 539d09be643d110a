// Runs an example program built beside the test programs and collects what it wrote.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/scripted_process.hpp"

namespace example_runner {

inline std::string example_path(const std::string& name) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / ("examples_" + name)).string();
}

struct Run {
  std::string out;
  std::string err;
  int status = -1;
};

// Standard output and standard error apart, and the exit status (-1 when killed).
inline Run run_example(const std::string& name, const std::vector<std::string>& args) {
  char err_path[] = "/tmp/qorv_example_err_XXXXXX";
  const int fd = mkstemp(err_path);
  if (fd >= 0) close(fd);
  std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh",
                                   err_path, example_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  Run run;
  std::tie(run.out, run.status) =
      qorv_testing::ScriptedProcess::run(argv, std::chrono::seconds(60));
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  std::filesystem::remove(err_path);
  return run;
}

}  // namespace example_runner
