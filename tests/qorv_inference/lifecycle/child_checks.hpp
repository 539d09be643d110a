// Checks for a case that runs in a child process (EXPECT_EXIT): the parent shows the child's
// standard error and nothing of its GoogleTest output, so a failed check is written there and
// the exit code carries the verdict. A fault that takes the child down fails its case only.
//
//   EXPECT_EXIT(
//       {
//         lifecycle_child::ok("the call", [&] { qorv_testing::run_on(io, call()); });
//         lifecycle_child::expect(open == 0, "a connection left open");
//         lifecycle_child::leave();
//       },
//       ::testing::ExitedWithCode(0), "");
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace lifecycle_child {

inline bool& failed() {
  static bool flag = false;
  return flag;
}

inline void expect(bool holds, const std::string& what) {
  if (holds) return;
  failed() = true;
  std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
}

// Runs `run`; what it throws is a failed check naming `what`.
template <typename Run>
void ok(const std::string& what, Run run) {
  try {
    run();
  } catch (const std::exception& e) {
    expect(false, what + " failed: " + e.what());
  } catch (...) {
    expect(false, what + " failed: a non-standard exception");
  }
}

// Ends the child: 0 when every check held.
[[noreturn]] inline void leave() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(failed() ? 1 : 0);
}

}  // namespace lifecycle_child
