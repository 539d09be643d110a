// Memory per in-flight stream: N streamed invokes of one family on one io_context against a
// trickle server (a child process, so its memory is not counted) that sends each stream its
// first delta and then holds it open until told to finish. Prints the resident memory when
// every stream has had its first delta minus the resident memory after one warm call, per
// stream, with the descriptors open at that point and the calls that completed.
//
//   ./bench_stream_memory chat|anthropic|google|bedrock [streams=10000] [persistent]
//
// One family per run: the allocator keeps what a previous family freed, which would hide the
// next one's growth. STREAM_MEMORY_TRIM=1 gives the allocator's free pages back before the
// resident figure is read, to tell what the streams hold from what an earlier peak left.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/aws_wire.hpp"

namespace stream_memory {

namespace asio = boost::asio;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Json;
using qorv_core::Task;
using tcp = asio::ip::tcp;

constexpr int REST = 3;  // deltas sent once a stream is released
constexpr const char* BEDROCK_MODEL = "anthropic.claude-3-5-haiku-20241022-v1:0";

std::string token(int i) {
  return "tok" + std::to_string(i) + " ";
}

// ---- the trickle server ----

struct Body {
  std::string content_type;
  std::string first;  // holds exactly one text delta
  std::string rest;   // the other deltas and the end of the stream
};

std::string sse(const Json& data, const char* event = nullptr) {
  std::string out;
  if (event) out += std::string("event: ") + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

Json chat_chunk(Json delta, Json finish) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"created", 1741569952},
          {"model", "gpt-4.1"},
          {"choices",
           Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

Body chat_body() {
  Body b{"text/event-stream",
         sse(chat_chunk({{"role", "assistant"}, {"content", token(0)}}, nullptr)), ""};
  for (int i = 1; i <= REST; ++i) b.rest += sse(chat_chunk({{"content", token(i)}}, nullptr));
  b.rest += sse(chat_chunk(Json::object(), "stop"));
  b.rest += "data: [DONE]\n\n";
  return b;
}

Body anthropic_body() {
  auto add = [](std::string& out, const Json& e) {
    out += sse(e, e["type"].get<std::string>().c_str());
  };
  auto delta = [](int i) {
    return Json{{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", token(i)}}}};
  };
  Body b{"text/event-stream", "", ""};
  add(b.first, {{"type", "message_start"},
                {"message",
                 {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-sonnet-4-6"},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  add(b.first, {{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "text"}, {"text", ""}}}});
  add(b.first, delta(0));
  for (int i = 1; i <= REST; ++i) add(b.rest, delta(i));
  add(b.rest, {{"type", "content_block_stop"}, {"index", 0}});
  add(b.rest, {{"type", "message_delta"},
               {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
               {"usage", {{"output_tokens", REST + 1}}}});
  add(b.rest, {{"type", "message_stop"}});
  return b;
}

Body google_body() {
  auto event = [](int i, bool last) {
    Json candidate = {{"content", {{"parts", {{{"text", token(i)}}}}, {"role", "model"}}},
                      {"index", 0}};
    if (last) candidate["finishReason"] = "STOP";
    Json out = {{"candidates", {candidate}},
                {"usageMetadata", {{"promptTokenCount", 12}, {"totalTokenCount", 12 + i}}},
                {"modelVersion", "gemini-2.5-flash"},
                {"responseId", "resp-1"}};
    return "data: " + out.dump() + "\r\n\r\n";
  };
  Body b{"text/event-stream", event(0, false), ""};
  for (int i = 1; i <= REST; ++i) b.rest += event(i, i == REST);
  return b;
}

Body bedrock_body() {
  namespace wire = qorv_testing::aws;
  auto delta = [](int i) {
    return wire::event_message(
        "contentBlockDelta",
        Json({{"contentBlockIndex", 0}, {"delta", {{"text", token(i)}}}}).dump());
  };
  Body b{"application/vnd.amazon.eventstream",
         wire::event_message("messageStart", R"({"role":"assistant"})") + delta(0), ""};
  for (int i = 1; i <= REST; ++i) b.rest += delta(i);
  b.rest += wire::event_message("contentBlockStop", R"({"contentBlockIndex":0})");
  b.rest += wire::event_message("messageStop", R"({"stopReason":"end_turn"})");
  b.rest += wire::event_message(
      "metadata",
      Json({{"usage", {{"inputTokens", 12}, {"outputTokens", REST + 1}, {"totalTokens", 16}}}})
          .dump());
  return b;
}

std::string chunk(const std::string& bytes) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

struct Trickle {
  asio::io_context io;
  Body body;
  // Streams that had their first delta, each waiting on its timer until released.
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string in;
    try {
      for (;;) {
        const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(in),
                                                                 "\r\n\r\n", asio::use_awaitable);
        std::size_t length = 0;
        std::string lower = in.substr(0, head);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        while (in.size() < head + length) {
          char buf[4096];
          const std::size_t n =
              co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
          in.append(buf, n);
        }
        in.erase(0, head + length);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + body.content_type +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.first);
        // Held before the write: a release may come before the write's completion runs.
        auto timer =
            std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        held.push_back(timer);
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        out = chunk(body.rest) + "0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client closed the connection.
    }
  }

  asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  // Each byte on the command pipe releases every stream held so far.
  asio::awaitable<void> commands(int fd) {
    asio::posix::stream_descriptor pipe(io, fd);
    char c;
    for (;;) {
      co_await asio::async_read(pipe, asio::buffer(&c, 1), asio::use_awaitable);
      for (auto& t : held) t->expires_at(asio::steady_timer::time_point::min());
      held.clear();
    }
  }
};

// Forks the server; returns its pid, its port and the write end of its command pipe.
pid_t start_server(const Body& body, std::uint16_t& port, int& release_fd) {
  int ports[2], cmds[2];
  if (pipe(ports) != 0 || pipe(cmds) != 0) std::abort();
  pid_t child = fork();
  if (child != 0) {
    close(ports[1]);
    close(cmds[0]);
    if (read(ports[0], &port, sizeof port) != sizeof port) std::abort();
    close(ports[0]);
    release_fd = cmds[1];
    return child;
  }
  close(ports[0]);
  close(cmds[1]);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Trickle t;
  t.body = body;
  tcp::acceptor acceptor(t.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(65535);
  std::uint16_t p = acceptor.local_endpoint().port();
  if (write(ports[1], &p, sizeof p) != sizeof p) _exit(1);
  asio::co_spawn(t.io, t.accept(acceptor), asio::detached);
  asio::co_spawn(t.io, t.commands(cmds[0]), asio::detached);
  t.io.run();
  _exit(0);
}

// ---- the client ----

// Heap bytes in use, to tell what streams hold from what an earlier peak left resident.
long heap_kib() {
  return static_cast<long>(mallinfo2().uordblks / 1024);
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::shared_ptr<lm::BaseLMInvoker> make_invoker(const std::string& family, std::uint16_t port,
                                                bool persistent) {
  const std::string root = "http://127.0.0.1:" + std::to_string(port);
  std::shared_ptr<const qs::ClientConfig> config;
  if (persistent) {
    qs::ClientConfigOptions o;
    o.lifecycle = qs::ClientLifecycle::PERSISTENT;
    o.http_client = std::make_shared<qorv_support::http::Client>();
    config = qs::ClientConfig::create(std::move(o));
  }
  if (family == "chat") {
    lm::OpenAIChatCompletionsLMInvokerOptions options;
    options.model_name = "gpt-4.1";
    options.api_key = qorv_core::Secret("sk-bench");
    options.base_url = root + "/v1";
    if (config) options.client_config = config;
    return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(options));
  }
  if (family == "anthropic") {
    lm::AnthropicLMInvokerOptions options;
    options.model_name = "claude-sonnet-4-6";
    options.api_key = qorv_core::Secret("sk-ant-bench");
    options.model_kwargs = Json{{"base_url", root}};
    if (config) options.client_config = config;
    return std::make_shared<lm::AnthropicLMInvoker>(std::move(options));
  }
  if (family == "google") {
    lm::GoogleLMInvokerOptions options;
    options.model_name = "gemini-2.5-flash";
    options.api_key = qorv_core::Secret("bench-key");
    options.model_kwargs = Json{{"base_url", root}};
    if (persistent) options.http_client = std::make_shared<qorv_support::http::Client>();
    return std::make_shared<lm::GoogleLMInvoker>(std::move(options));
  }
  if (family == "bedrock") {
    lm::BedrockLMInvokerOptions options;
    options.model_name = BEDROCK_MODEL;
    options.access_key_id = qorv_core::Secret("AKIDBENCH");
    options.secret_access_key = qorv_core::Secret("bench/secret");
    options.model_kwargs = Json{{"endpoint_url", root}};
    if (config) options.client_config = config;
    return std::make_shared<lm::BedrockLMInvoker>(std::move(options));
  }
  return nullptr;
}

int run(const std::string& family, int streams, bool persistent) {
  Body body = family == "chat"        ? chat_body()
              : family == "anthropic" ? anthropic_body()
              : family == "google"    ? google_body()
              : family == "bedrock"   ? bedrock_body()
                                      : Body{};
  if (body.first.empty()) {
    std::fprintf(stderr, "unknown family %s\n", family.c_str());
    return 2;
  }
  std::uint16_t port = 0;
  int release_fd = -1;
  const pid_t server = start_server(body, port, release_fd);
  auto release = [release_fd] {
    if (write(release_fd, "F", 1) != 1) std::abort();
  };

  asio::io_context io;
  auto invoker = make_invoker(family, port, persistent);
  int expected_first = 1;  // first deltas that release the streams held so far
  int firsts = 0;
  long base = 0;
  long peak = 0;
  long heap_base = 0;
  long heap_peak = 0;
  std::size_t descriptors = 0;
  int completed = 0;
  int failed = 0;
  std::string first_error;
  qorv_core::EventHandler on_event = [&](const qorv_core::Event& e) -> Task<void> {
    if (e.type != "response") co_return;
    // Each stream's first delta comes alone, the rest only after a release.
    if (++firsts == expected_first) {
      if (base != 0) {
        // Resident memory counts what the heap freed and kept; trimming shows what is held.
        if (std::getenv("STREAM_MEMORY_TRIM")) malloc_trim(0);
        peak = rss_kib();
        heap_peak = heap_kib();
        // Under a heap profiler: a block large enough to make this moment the heap's peak,
        // so that the profile's peak shows what the streams hold now.
        if (std::getenv("STREAM_MEMORY_MARK")) {
          void* mark = std::malloc(std::size_t{1} << 30);
          asm volatile("" : : "r"(mark) : "memory");
          std::free(mark);
        }
        descriptors = open_descriptors();
      }
      release();
    }
    co_return;
  };
  auto emitter =
      std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{on_event});
  auto one = [&]() -> Task<void> {
    lm::InvokeOptions options;
    options.event_emitter = emitter;
    qs::LMInput input = std::string("What is the weather in Oslo?");
    qs::LMOutput out = co_await invoker->invoke(std::move(input), std::move(options));
    if (out.text().empty()) throw std::runtime_error("no text");
  };
  auto done = [&](std::exception_ptr e) {
    if (!e) {
      ++completed;
      return;
    }
    if (failed++ == 0) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        first_error = ex.what();
      }
    }
  };

  // One warm call, run to its end.
  asio::co_spawn(io, one(), done);
  io.run();
  io.restart();
  if (completed != 1) {
    std::fprintf(stderr, "warm call failed: %s\n", first_error.c_str());
    kill(server, SIGKILL);
    return 1;
  }
  completed = 0;
  // Firsts beyond the warm call's own count are the rest of its deltas.
  firsts = 0;
  expected_first = streams;
  base = rss_kib();
  heap_base = heap_kib();
  const std::size_t base_descriptors = open_descriptors();
  for (int i = 0; i < streams; ++i) asio::co_spawn(io, one(), done);
  io.run();

  std::printf(
      "%s%s: %d streams, rss %ld -> %ld KiB, %.1f KiB per stream (heap in use %.1f), "
      "descriptors %zu (%zu before), completed %d of %d, failed %d%s%s\n",
      family.c_str(), persistent ? " (persistent)" : "", streams, base, peak,
      static_cast<double>(peak - base) / streams,
      static_cast<double>(heap_peak - heap_base) / streams, descriptors, base_descriptors,
      completed, streams, failed, failed ? ": " : "", first_error.c_str());
  invoker.reset();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return completed == streams ? 0 : 1;
}

}  // namespace stream_memory

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s chat|anthropic|google|bedrock [streams] [persistent]\n",
                 argv[0]);
    return 2;
  }
  // Two descriptors per stream (ours and the server's, in the child) and room to spare.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int streams = argc > 2 ? std::atoi(argv[2]) : 10000;
  const bool persistent = argc > 3 && std::string(argv[3]) == "persistent";
  return stream_memory::run(argv[1], streams, persistent);
}
