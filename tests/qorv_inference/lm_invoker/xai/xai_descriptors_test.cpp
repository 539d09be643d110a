// Out of file descriptors, an xAI call is the connection error with nothing sent, never an
// abort: the gRPC library aborts the process when it cannot make its wake-up descriptors as
// it starts. Each case runs in a child process (this program again) left a few descriptors,
// after one call to a closed port has warmed the same failure path (the sanitizers' first
// check of a dynamic type needs a descriptor of its own) and its channel has gone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"
#include "tests/testing/scripted_process.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace xai_descriptors_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::XAILMInvoker;
using qorv_inference::lm_invoker::XAILMInvokerOptions;

constexpr const char* CHILD_MODE = "QORV_XAI_DESCRIPTORS_CHILD";  // "<port> <free descriptors>"

std::shared_ptr<XAILMInvoker> invoker_to(int port) {
  XAILMInvokerOptions o;
  o.model_name = "grok-4";
  o.api_key = qorv_core::Secret("xai-test-key");
  o.model_kwargs =
      Json{{"api_host", "127.0.0.1:" + std::to_string(port)}, {"use_insecure_channel", true}};
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 30.0}};
  return std::make_shared<XAILMInvoker>(std::move(o));
}

std::string error_class(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const qorv_core::Exception& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// Leaves exactly `free` descriptors to take while it lives: the holes below the highest one
// in use are filled and the soft limit set just above it.
class FewDescriptors {
 public:
  explicit FewDescriptors(int free) {
    int highest = -1;
    for (int fd : open_descriptors()) highest = std::max(highest, fd);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      filler_.push_back(fd);
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FewDescriptors() {
    for (int fd : filler_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> filler_;
};

// The child: says how each call ended ("WARM <class>", "CLASS <class>").
TEST(XAIOutOfDescriptorsChild, Call) {
  const char* mode = std::getenv(CHILD_MODE);
  if (mode == nullptr) GTEST_SKIP() << "runs in the child of the descriptor test only";
  int port = 0;
  int free = 0;
  ASSERT_EQ(std::sscanf(mode, "%d %d", &port, &free), 2);
  {
    auto warm = invoker_to(1);  // nobody listens on port 1
    std::cout << "WARM "
              << error_class(qorv_testing::run_loop_error(warm->invoke(std::string("Hi"))))
              << std::endl;
  }
  // The warm call's channel is torn down off the caller's thread: wait until the
  // descriptors in use have stayed the same for a while.
  std::size_t count = open_descriptors().size();
  for (int i = 0, same = 0; i < 500 && same < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = open_descriptors().size();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  auto invoker = invoker_to(port);
  std::string outcome;
  {
    FewDescriptors few(free);
    ASSERT_TRUE(few.lowered());
    outcome = error_class(qorv_testing::run_loop_error(invoker->invoke(std::string("Hi"))));
  }
  std::cout << "CLASS " << outcome << std::endl;
}

TEST(XAIOutOfDescriptorsTest, AFewDescriptorsLeftIsTheConnectionErrorWithNothingSent) {
  auto& servers = xai_testing::Servers::get();
  ASSERT_NE(servers.plain, nullptr);
  servers.state.reset();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int free : {0, 1, 2, 3, 4, 6}) {
    SCOPED_TRACE(free);
    ::setenv(CHILD_MODE, (std::to_string(servers.plain_port) + " " + std::to_string(free)).c_str(),
             1);
    auto [out, code] = qorv_testing::ScriptedProcess::run(
        {self, "--gtest_filter=XAIOutOfDescriptorsChild.*"}, std::chrono::seconds(120));
    ::unsetenv(CHILD_MODE);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("WARM APIConnectionError\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CLASS APIConnectionError\n"), std::string::npos) << out;
  }
  std::lock_guard lock(servers.state.mutex);
  EXPECT_TRUE(servers.state.chat_requests.empty());
}

}  // namespace xai_descriptors_test
