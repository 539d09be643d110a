// Leaves the process without a free file descriptor while it lives, for tests of what a
// failed socket() becomes (EMFILE); everything is restored when it is destroyed.
//
//   boost::asio::io_context io;  // its own descriptors are taken before
//   {
//     qorv_testing::NoFreeDescriptors none;
//     ASSERT_TRUE(none.exhausted());
//     // ... a connect now fails to get a socket
//   }
//
// The soft descriptor limit is lowered to just above the highest descriptor in use and the
// holes below it are filled with /dev/null, so few descriptors are taken. Other threads of
// the test (a loopback server) must not need a new descriptor meanwhile. Nor may the
// sanitizers: their check of a dynamic type they have not met yet opens a pipe, so run the
// same failure path once beforehand (a refused connect, say), while descriptors are free.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qorv_testing {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = -1;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd > highest && fd != ::dirfd(dir)) highest = fd;
      }
      ::closedir(dir);
    }
    if (highest < 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      filler_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : filler_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // True when the next descriptor the process asks for fails with EMFILE.
  bool exhausted() const noexcept { return exhausted_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> filler_;
};

}  // namespace qorv_testing
