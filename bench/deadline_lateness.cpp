// How long after a call's deadline a stalled peer sees its connection close: a Chat
// Completions call whose retry time-out ends it, beside a plain Asio timer that closes a socket
// after the same limit, interleaved in one run. The peer is a thread that reads the request,
// never answers, and notes when the connection ends. Prints the median, 90th percentile and
// maximum lateness per limit, and how many calls were over 50 ms. Not a Google Benchmark: it
// measures a distribution of delays, not a cost. Run it idle and under load, for example
// beside `stress-ng --cpu 24`.
//
//   ./bench_deadline_lateness [calls per limit, default 40] [limits in seconds, default 0.05 0.5]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qorv_core::Task;

// Accepts connections one at a time, reads whatever comes, answers nothing, and notes the
// moment each connection ends.
class StallingPeer {
 public:
  StallingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  unsigned short port() const { return port_; }

  // When the next connection to end did so.
  Clock::time_point next_close() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !closes_.empty(); });
    Clock::time_point t = closes_.front();
    closes_.pop_front();
    return t;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
      const Clock::time_point ended = Clock::now();
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      closes_.push_back(ended);
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Clock::time_point> closes_;
};

// A plain Asio timer closes a connection after `limit`: the floor.
Task<Clock::time_point> plain_timer_call(unsigned short port, double limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(peer, asio::use_awaitable);
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(limit));
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  socket.close();
  co_return deadline;
}

// One standard call whose attempt's deadline ends it; returns the deadline it was given
// (taken before the call, so the call's own preparation counts as lateness).
Task<Clock::time_point> invoker_call(
    std::shared_ptr<qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker> invoker,
    double limit) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(limit));
  try {
    qorv_inference::schema::LMInput input = std::string("Hi");
    co_await invoker->invoke(std::move(input));
    std::fprintf(stderr, "the stalled call succeeded\n");
    std::exit(1);
  } catch (const qorv_core::TimeoutError&) {
  }
  co_return deadline;
}

template <typename T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out = value;
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return *out;
}

struct Summary {
  double median_ms, p90_ms, max_ms;
  int over_50ms;
};

Summary summarise(std::vector<double> late_ms) {
  std::sort(late_ms.begin(), late_ms.end());
  const auto at = [&](double q) {
    return late_ms[std::min(late_ms.size() - 1, static_cast<std::size_t>(q * late_ms.size()))];
  };
  int over = static_cast<int>(
      std::count_if(late_ms.begin(), late_ms.end(), [](double v) { return v > 50.0; }));
  return {at(0.5), at(0.9), late_ms.back(), over};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 40;
  std::vector<double> limits;
  for (int i = 2; i < argc; ++i) limits.push_back(std::atof(argv[i]));
  if (limits.empty()) limits = {0.05, 0.5};

  StallingPeer peer;
  asio::io_context io;
  std::printf("%-8s %-14s %8s %8s %8s %6s  (ms past the deadline, %d calls, %u cores)\n", "limit",
              "what", "median", "p90", "max", ">50ms", calls, std::thread::hardware_concurrency());
  for (double limit : limits) {
    qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker::Options o;
    o.model_name = "gpt-4.1";
    o.api_key = qorv_core::Secret("sk-bench");
    o.base_url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1";
    o.retry_config = qorv_core::Json{{"timeout", limit}};
    auto invoker =
        std::make_shared<qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker>(std::move(o));
    std::vector<double> sdk, plain;
    for (int i = 0; i < calls; ++i) {
      const Clock::time_point d1 = run(io, invoker_call(invoker, limit));
      sdk.push_back(std::chrono::duration<double, std::milli>(peer.next_close() - d1).count());
      const Clock::time_point d2 = run(io, plain_timer_call(peer.port(), limit));
      plain.push_back(std::chrono::duration<double, std::milli>(peer.next_close() - d2).count());
    }
    for (auto [what, values] : {std::pair{"invoker call", sdk}, std::pair{"plain timer", plain}}) {
      const Summary s = summarise(values);
      std::printf("%-8.3g %-14s %8.2f %8.2f %8.2f %6d\n", limit, what, s.median_ms, s.p90_ms,
                  s.max_ms, s.over_50ms);
    }
  }
  return 0;
}
