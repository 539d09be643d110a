#include "qorv_inference/realtime_session/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_support/net/reactor.hpp"

extern char** environ;

namespace qorv_inference::realtime_session::detail {

namespace asio = boost::asio;

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<int> status;
  std::optional<asio::local::stream_protocol::socket> pipe;
  std::optional<asio::posix::stream_descriptor> pidfd;

  // Collects the exit status if the program has ended; true once reaped.
  bool try_reap() {
    if (reaped) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      this->status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }

  // The I/O objects belong to the caller's io_context: dropped once the program is reaped, so
  // an object kept after its loop has gone holds nothing of it.
  void release_io() {
    boost::system::error_code ignored;
    if (pipe) pipe->close(ignored);
    pipe.reset();
    pidfd.reset();
  }

  qorv_core::Task<void> wait_exit() {
    while (!try_reap()) {
      if (!pidfd) co_return;
      co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  }
};

namespace {

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  const std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + what + "'";
  if (err == ENOENT) throw qorv_core::FileNotFoundError(text);
  throw qorv_core::OSError(text);
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  // Never leave a zombie or an orphan behind an object nobody closed.
  if (impl_ && !impl_->try_reap()) {
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
  }
}

qorv_core::Task<std::shared_ptr<ChildProcess>> ChildProcess::start(std::vector<std::string> argv,
                                                                  Pipe pipe) {
  if (argv.empty()) throw qorv_core::ValueError("argv must not be empty.");
  auto executor = co_await asio::this_coro::executor;
  // The pipe and the exit watch are the loop's I/O objects, and the first of a loop builds
  // its reactor (descriptors of its own): out of them, no program is started.
  if (const boost::system::error_code ec = qorv_support::net::open_reactor(executor)) {
    throw_os_error(ec.value(), argv[0]);
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_os_error(errno, argv[0]);
  // The child's end has no close-on-exec once dup2'd onto its standard stream.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], pipe == Pipe::STDIN ? 0 : 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw_os_error(rc, argv[0]);
  }
  // Only our end's direction is used: the other half is shut so the child sees EOF properly.
  ::shutdown(fds[0], pipe == Pipe::STDIN ? SHUT_RD : SHUT_WR);
  // A program we cannot watch is ended and reaped at once, never left behind.
  auto abandon = [pid](int err, const std::string& what) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    throw_os_error(err, what);
  };
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  // Registering a descriptor with the reactor can fail too (its own limits): an OSError, and
  // the descriptor, which Asio leaves open then, is closed.
  boost::system::error_code ec;
  impl->pipe.emplace(executor);
  impl->pipe->assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    abandon(ec.value(), argv[0]);
  }
  // Through syscall(2): the glibc header of this release declares it without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) abandon(errno, argv[0]);
  impl->pidfd.emplace(executor);
  impl->pidfd->assign(pidfd, ec);
  if (ec) {
    ::close(pidfd);
    abandon(ec.value(), argv[0]);
  }
  co_return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

int ChildProcess::pid() const noexcept { return impl_->pid; }

bool ChildProcess::has_pipe() const noexcept { return impl_->pipe && impl_->pipe->is_open(); }

void ChildProcess::close_pipe() noexcept {
  if (impl_->pipe) {
    boost::system::error_code ignored;
    impl_->pipe->close(ignored);
  }
}

bool ChildProcess::exited() const noexcept { return impl_->try_reap(); }

std::optional<int> ChildProcess::exit_status() const noexcept {
  impl_->try_reap();
  return impl_->status;
}

qorv_core::Task<std::string> ChildProcess::read_some(std::size_t max_bytes) {
  if (!has_pipe()) co_return std::string();
  std::string buffer(max_bytes, '\0');
  boost::system::error_code ec;
  auto on = asio::redirect_error(asio::use_awaitable, ec);
  const std::size_t n = co_await impl_->pipe->async_read_some(asio::buffer(buffer), on);
  if (ec == asio::error::eof) co_return std::string();
  if (ec == asio::error::operation_aborted) throw qorv_core::CancelledError("");
  if (ec) throw qorv_core::OSError(ec.message());
  buffer.resize(n);
  co_return buffer;
}

qorv_core::Task<void> ChildProcess::write_all(std::string_view data) {
  if (!has_pipe()) throw qorv_core::OSError("[Errno 32] Broken pipe");
  boost::system::error_code ec;
  auto on = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(*impl_->pipe, asio::buffer(data.data(), data.size()), on);
  if (ec == asio::error::operation_aborted) throw qorv_core::CancelledError("");
  if (ec) throw qorv_core::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message());
}

qorv_core::Task<void> ChildProcess::terminate_and_wait(std::chrono::milliseconds grace) {
  if (impl_->try_reap()) {
    impl_->release_io();
    co_return;
  }
  if (::kill(impl_->pid, SIGTERM) != 0 && errno != ESRCH) throw_os_error(errno, "kill");
  bool timed_out = false;
  try {
    co_await qorv_core::with_timeout(impl_->wait_exit(), std::chrono::duration<double>(grace).count());
  } catch (const qorv_core::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    ::kill(impl_->pid, SIGKILL);
    co_await impl_->wait_exit();
  }
  impl_->release_io();
}

}  // namespace qorv_inference::realtime_session::detail
