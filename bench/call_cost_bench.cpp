// The SDK's own cost per call beside what a C++ client can do, all against one loopback
// server in a child process (its own core when there are two), in the same run:
//   raw_min     a synchronous Beast loop with a fixed body: the floor
//   raw_coro    Beast on coroutines, the body built with nlohmann each call
//   raw_async_min   the floor's fixed request awaited on coroutines with the socket's own
//               operations: the least an asynchronous client costs on the same event loop
//   sdk_persistent / sdk_default   the invoker with a kept client / a client per call
//   raw_min_connect   the floor with a new connection per call (beside sdk_default)
// Cases: Chat Completions and Responses, standard and a 200-delta stream (every field the
// APIs send, usage included), and both standard with 1 and with 8 function tools (the
// difference is the cost of each further tool). Each reports thread
// CPU and process CPU per call (and per delta), and allocations and bytes per call counted by
// this program's operator new. scripts/bench.sh prints the ratios to raw_min.
//
//   ./bench_call_cost_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/bench_tools.hpp"
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <new>
#include <sstream>
#include <nlohmann/json.hpp>

#include "bench/counting_new.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"

namespace call_cost_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Json;
using qorv_core::Task;
using tcp = asio::ip::tcp;
using OJson = nlohmann::ordered_json;
using bench_support::allocated_bytes;
using bench_support::allocations;

// The server's scripts, the expected text and the per-delta divisor all use this number, so
// changing it here keeps the answers and check() in step.
constexpr int DELTAS = 200;
constexpr int TOOLS = 8;
// Past the allocator's large-block threshold like TOOLS: the slope between them is per tool.
constexpr int MANY_TOOLS = 32;
constexpr const char* PROMPT = "What is the weather in Oslo?";
constexpr const char* OBFUSCATION = "kV3xq";

// The values double as the first benchmark argument: cases() passes them as integers and Case
// casts them back.
enum Api { CHAT = 0, RESPONSES = 1 };

// Zero until start_server() reads the child's port from the pipe, so endpoints and base URLs may
// be built only after that.
std::uint16_t server_port = 0;

// The number makes each piece distinct, so a lost, repeated or swapped delta changes the joined
// text; token(7) is "tok7 " with the trailing space.
std::string token(int i) { return "tok" + std::to_string(i) + " "; }
std::string full_text() {
  std::string text;
  for (int i = 0; i < DELTAS; ++i) text += token(i);
  return text;
}

// ---- what the server sends ----

std::string chat_stream() {
  std::vector<std::string> events;
  // Repeats the full envelope around each delta, so that a client pays for parsing the whole chunk
  // and not just its few characters of text.
  auto chunk = [](OJson delta, OJson finish) {
    OJson c = {{"id", "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT"},
               {"object", "chat.completion.chunk"},
               {"created", 1741569952},
               {"model", "gpt-4.1-2025-04-14"},
               {"service_tier", "default"},
               {"system_fingerprint", "fp_50cad350e4"},
               {"choices",
                OJson::array({{{"index", 0},
                               {"delta", std::move(delta)},
                               {"logprobs", nullptr},
                               {"finish_reason", std::move(finish)}}})},
               {"usage", nullptr},
               {"obfuscation", OBFUSCATION}};
    return c.dump();
  };
  // The opening chunk carries an empty content string. read_events() skips empty content, so this
  // chunk does not count towards DELTAS.
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
  for (int i = 0; i < DELTAS; ++i) events.push_back(chunk({{"content", token(i)}}, nullptr));
  events.push_back(chunk(OJson::object(), "stop"));
  // The usage chunk has an empty choices array, so a reader must test for that before taking
  // choices[0]. Its total is 19 + 200 = 219 tokens.
  OJson usage = {{"id", "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT"},
                 {"object", "chat.completion.chunk"},
                 {"created", 1741569952},
                 {"model", "gpt-4.1-2025-04-14"},
                 {"service_tier", "default"},
                 {"system_fingerprint", "fp_50cad350e4"},
                 {"choices", OJson::array()},
                 {"usage",
                  {{"prompt_tokens", 19},
                   {"completion_tokens", DELTAS},
                   {"total_tokens", 19 + DELTAS},
                   {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}},
                   {"completion_tokens_details",
                    {{"reasoning_tokens", 0},
                     {"audio_tokens", 0},
                     {"accepted_prediction_tokens", 0},
                     {"rejected_prediction_tokens", 0}}}}},
                 {"obfuscation", OBFUSCATION}};
  events.push_back(usage.dump());
  return qorv_testing::sse_of(events, true);
}

// The whole Responses event sequence, each event with every field the API sends.
std::string responses_stream() {
  const std::string text = full_text();
  // The fixture supplies the fields that are not set below; output and the output token count are
  // replaced to match the generated text.
  OJson response = OJson::parse(qorv_testing::read_fixture("openai/text.json"));
  OJson part = {{"type", "output_text"},
                {"text", text},
                {"annotations", OJson::array()},
                {"logprobs", OJson::array()}};
  OJson item = {{"id", "msg_1"},
                {"type", "message"},
                {"status", "completed"},
                {"content", OJson::array({part})},
                {"role", "assistant"}};
  // The opening events show the response before any output: same envelope, an empty output list
  // and no usage.
  OJson in_progress = response;
  in_progress["status"] = "in_progress";
  in_progress["output"] = OJson::array();
  in_progress.erase("usage");
  response["output"] = OJson::array({item});
  response["usage"]["output_tokens"] = DELTAS;
  std::vector<std::string> events;
  int seq = 0;
  // Rebuilds the event with type first, then the running sequence number, then the other fields in
  // their given order, which ordered_json keeps. Numbers follow the order of the calls: four
  // opening events take 0 to 3, the 200 deltas 4 to 203, and the closing four 204 to 207.
  auto add = [&](OJson e) {
    OJson out = {{"type", e["type"]}, {"sequence_number", seq++}};
    for (auto& [k, v] : e.items())
      if (k != "type") out[k] = v;
    events.push_back(out.dump());
  };
  add({{"type", "response.created"}, {"response", in_progress}});
  add({{"type", "response.in_progress"}, {"response", in_progress}});
  OJson empty_item = {{"id", "msg_1"},
                      {"type", "message"},
                      {"status", "in_progress"},
                      {"content", OJson::array()},
                      {"role", "assistant"}};
  add({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", empty_item}});
  OJson empty_part = part;
  empty_part["text"] = "";
  add({{"type", "response.content_part.added"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"part", empty_part}});
  for (int i = 0; i < DELTAS; ++i) {
    add({{"type", "response.output_text.delta"},
         {"item_id", "msg_1"},
         {"output_index", 0},
         {"content_index", 0},
         {"delta", token(i)},
         {"logprobs", OJson::array()},
         {"obfuscation", OBFUSCATION}});
  }
  add({{"type", "response.output_text.done"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"text", text},
       {"logprobs", OJson::array()}});
  add({{"type", "response.content_part.done"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"part", part}});
  add({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  add({{"type", "response.completed"}, {"response", response}});
  return qorv_testing::sse_of(events, false);
}

// Each event its own chunk, written on its own, as a model server sends them.
qorv_testing::ScriptedResponse streamed(const std::string& transcript) {
  // Offsets just past each blank line, where one event ends and the next begins. For "data:
  // a\n\ndata: b\n\n" the separators are at 7 and 16, giving one cut at 9; the second would be 18,
  // the end of the text, and is left out because no event follows it.
  std::vector<std::size_t> cuts;
  for (std::size_t at = transcript.find("\n\n"); at != std::string::npos;
       at = transcript.find("\n\n", at + 2)) {
    if (at + 2 < transcript.size()) cuts.push_back(at + 2);
  }
  return qorv_testing::ScriptedResponse::sse(transcript, cuts);
}

// Runs the server in a child process pinned to `cpu`; returns its pid.
pid_t start_server(int cpu) {
  // The pipe carries one value, the port, from the child to the parent: ports[0] is the read end
  // and ports[1] the write end.
  int ports[2];
  if (pipe(ports) != 0) std::abort();
  pid_t child = fork();
  if (child != 0) {
    // The parent must drop its copy of the write end. Otherwise, if the child died before writing,
    // read() would wait forever instead of seeing the end of the pipe and aborting.
    close(ports[1]);
    // Blocks until the child has written its port, so the server object exists by the time this
    // function returns.
    if (read(ports[0], &server_port, sizeof server_port) != sizeof server_port) std::abort();
    close(ports[0]);
    return child;
  }
  close(ports[0]);
  // Ends with the benchmark, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Set before the server is constructed, because threads started later inherit the affinity mask.
  // A negative cpu leaves the mask as it is.
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  // The answers are built once, before serving, so no request waits for them to be generated. The
  // handler refers to these locals, which stay alive because the child leaves this function only
  // through _exit().
  const std::string chat_standard =
      qorv_testing::read_fixture("openai_chat_completions/text.json");
  const std::string responses_standard = qorv_testing::read_fixture("openai/text.json");
  const std::string chat_events = chat_stream();
  const std::string responses_events = responses_stream();
  qorv_testing::ScriptedHttpServer s(
      {}, bench_support::server_options([&](const qorv_testing::ReceivedRequest& r) {
        // A plain substring test that relies on compact JSON: dump() without indentation writes no
        // space after the colon. A body with "stream": true, spaced, would get the standard
        // answer.
        const bool stream = r.body.find("\"stream\":true") != std::string::npos;
        const bool chat = r.target.find("/chat/completions") != std::string::npos;
        if (stream) return streamed(chat ? chat_events : responses_events);
        return qorv_testing::ScriptedResponse::json(200,
                                                    chat ? chat_standard : responses_standard);
      }));
  std::uint16_t port = s.port();
  // _exit() skips the exit handlers and the stdio buffers that the child copied from its parent at
  // the fork.
  if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
  // Keeps the child, and with it the server, alive until a signal ends it; main() sends SIGKILL
  // after the last benchmark.
  pause();
  _exit(0);
}

// ---- what the clients send ----

using bench_tools::sdk_tools;
using bench_tools::tool_description;
using bench_tools::tool_name;
using bench_tools::tool_schema;

// The body as a hand-written client builds it (the SDK sends the same fields).
OJson request_body(Api api, bool stream, int tools) {
  // Field order is part of the body, since ordered_json writes keys as inserted. With no tools the
  // tools key is absent rather than an empty array.
  OJson body;
  if (api == CHAT) {
    body = {{"model", "gpt-4.1"},
            {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", PROMPT}}}}}}},
            {"stream", stream}};
    // Asks for the closing usage chunk. The Responses branch needs no such option, as its
    // completed event carries the usage.
    if (stream) body["stream_options"] = {{"include_usage", true}};
    for (int i = 0; i < tools; ++i) {
      // The first push_back finds the null that operator[] just created and turns it into an
      // array. Chat Completions nests the definition under "function", while Responses keeps the
      // same fields flat beside "type".
      body["tools"].push_back({{"type", "function"},
                               {"function",
                                {{"name", tool_name(i)},
                                 {"description", tool_description(i)},
                                 {"parameters", tool_schema(i)}}}});
    }
  } else {
    body = {{"model", "gpt-4.1"},
            {"input",
             {{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", PROMPT}}}}}}},
            {"stream", stream}};
    for (int i = 0; i < tools; ++i) {
      body["tools"].push_back({{"type", "function"},
                               {"name", tool_name(i)},
                               {"description", tool_description(i)},
                               {"parameters", tool_schema(i)},
                               {"strict", false}});
    }
  }
  return body;
}

// The server tells the APIs apart by "/chat/completions" in the path and treats other targets as
// Responses.
const char* target_of(Api api) { return api == CHAT ? "/v1/chat/completions" : "/v1/responses"; }

// What a client keeps of an answer: the text (and, streamed, how many deltas made it).
struct Seen {
  std::string text;
  std::size_t deltas = 0;
};

// Parses the whole answer and copies out its text. If the text is missing or not a string, get()
// throws instead of returning something empty.
void read_standard(Api api, const std::string& body, Seen& seen) {
  auto parsed = nlohmann::json::parse(body);
  if (api == CHAT) {
    seen.text = parsed["choices"][0]["message"]["content"].get<std::string>();
  } else {
    seen.text = parsed["output"][0]["content"][0]["text"].get<std::string>();
  }
}

// Parses the complete events in `body` from `at` on; returns where the unread rest starts.
std::size_t read_events(Api api, const std::string& body, std::size_t at, Seen& seen) {
  // At the top of the loop, at is the start of an event that has not been read. An event without
  // its closing blank line is left alone and its start returned; the caller passes that back once
  // more bytes have arrived, so no event is parsed twice. The body must therefore only grow
  // between calls.
  for (;;) {
    std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) return at;
    // Both lengths are 6: "data: " is skipped before parsing, and "[DONE]" is an end marker, not
    // JSON, so parsing it would throw.
    if (body.compare(at, 6, "data: ") == 0 && body.compare(at + 6, 6, "[DONE]") != 0) {
      auto e = nlohmann::json::parse(body.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                     body.begin() + static_cast<std::ptrdiff_t>(end));
      if (api == CHAT) {
        auto& choices = e["choices"];
        if (!choices.empty()) {
          // In the finishing chunk the delta has no content; operator[] then inserts a null, which
          // the string test rejects. With the empty opening content and the usage chunk also
          // passed over, exactly the 200 text chunks are counted.
          auto& content = choices[0]["delta"]["content"];
          if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
            seen.text += content.get_ref<const std::string&>();
            ++seen.deltas;
          }
        }
      } else if (e["type"] == "response.output_text.delta") {
        // Only delta events are added up. The done and completed events repeat the whole text, so
        // reading them too would double it.
        seen.text += e["delta"].get_ref<const std::string&>();
        ++seen.deltas;
      }
    }
    at = end + 2;
  }
}

// ---- measuring ----

struct Meter {
  // Baselines taken by start() and subtracted by stop(). Both must run on the same thread, because
  // the thread clock and the thread usage belong to the caller.
  timespec thread0{};
  rusage process0{};
  rusage thread_usage0{};
  std::uint64_t allocs0 = 0, bytes0 = 0;
  static double us(const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; }
  // Whatever runs before this call is left out of the counters. Most benchmarks connect first,
  // while the connect variant starts the meter and then opens its sockets inside the loop.
  void start() {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread0);
    getrusage(RUSAGE_SELF, &process0);
    getrusage(RUSAGE_THREAD, &thread_usage0);
    allocs0 = allocations.load();
    bytes0 = allocated_bytes.load();
  }
  void stop(benchmark::State& state, std::size_t deltas_per_call) {
    timespec thread1{};
    rusage process1{};
    rusage thread_usage1{};
    // The clocks are read before any counter is written, so the bookkeeping below is not charged
    // to the CPU times.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread1);
    getrusage(RUSAGE_SELF, &process1);
    getrusage(RUSAGE_THREAD, &thread_usage1);
    const double n = static_cast<double>(state.iterations());
    // Every counter is divided by the number of calls, so with none there is nothing to report.
    if (n == 0) return;
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is
    // 1,000,000 - 800,000 = 200,000 us.
    double thread_us =
        (thread1.tv_sec - thread0.tv_sec) * 1e6 + (thread1.tv_nsec - thread0.tv_nsec) / 1e3;
    // User and system time of all threads in this process. RUSAGE_SELF leaves out child processes,
    // so the server's work is not in it.
    double process_us = us(process1.ru_utime) + us(process1.ru_stime) -
                        us(process0.ru_utime) - us(process0.ru_stime);
    state.counters["thread_us"] = thread_us / n;
    state.counters["process_us"] = process_us / n;
    // The kernel's share of the calling thread: system calls, and on loopback the peer's
    // receive path, which runs in the sender's system call.
    state.counters["thread_sys_us"] = (us(thread_usage1.ru_stime) - us(thread_usage0.ru_stime)) / n;
    state.counters["allocs"] = static_cast<double>(allocations.load() - allocs0) / n;
    state.counters["alloc_KB"] = static_cast<double>(allocated_bytes.load() - bytes0) / n / 1024;
    // Standard answers pass 0 here and get no per-delta counters.
    if (deltas_per_call > 0) {
      const double d = static_cast<double>(deltas_per_call);
      state.counters["thread_us_per_delta"] = thread_us / n / d;
      state.counters["process_us_per_delta"] = process_us / n / d;
      state.counters["allocs_per_delta"] = static_cast<double>(allocations.load() - allocs0) / n / d;
    }
  }
};

// Returns false after marking the run as failed; callers then leave at once, without reporting
// through Meter::stop(). A stream must match in both count and text: two merged deltas would keep
// the text but change the count. The expected text is rebuilt on each streamed call inside the
// measured loop, the same for every client.
bool check(benchmark::State& state, Api api, bool stream, const Seen& seen) {
  if (stream) {
    if (seen.deltas != static_cast<std::size_t>(DELTAS) || seen.text != full_text()) {
      state.SkipWithError("stream lost deltas");
      return false;
    }
  } else if (seen.text.empty()) {
    state.SkipWithError(api == CHAT ? "no chat answer" : "no responses answer");
    return false;
  }
  return true;
}

// The benchmark's three arguments, in the order cases() gives them: 0, 1, 0 is a chat stream
// without tools.
struct Case {
  Api api;
  bool stream;
  int tools;
  explicit Case(const benchmark::State& state)
      : api(static_cast<Api>(state.range(0))),
        stream(state.range(1) != 0),
        tools(static_cast<int>(state.range(2))) {}
};

tcp::endpoint server_endpoint() {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_port);
}

// The request every raw client sends, as the SDK sends it.
bhttp::request<bhttp::string_body> raw_request(Api api, std::string body) {
  // The 11 means HTTP/1.1, where a connection stays open by default; the clients that keep one
  // socket depend on that.
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target_of(api), 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::authorization, "Bearer sk-bench");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = std::move(body);
  // Must come after the body is set, because it derives Content-Length from the body's size.
  req.prepare_payload();
  return req;
}

// One exchange of the synchronous floor on `s`.
template <typename Stream>
void raw_exchange(Stream& s, beast::flat_buffer& buffer, const Case& c, const std::string& body,
                  Seen& seen) {
  // The JSON text is fixed, but the request object around it is built anew for each call, with its
  // own copy of the body.
  bhttp::write(s, raw_request(c.api, body));
  if (!c.stream) {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    read_standard(c.api, res.body(), seen);
    return;
  }
  // A parser rather than a plain response, so that the body can be read while it is still
  // arriving.
  bhttp::response_parser<bhttp::string_body> p;
  // Lifts the parser's default limit on the body, which would otherwise end a long enough stream
  // with an error.
  p.body_limit(boost::none);
  bhttp::read_header(s, buffer, p);
  std::size_t at = 0;
  // Each read appends what has arrived to the body string, and read_events() continues from the
  // first unfinished event. The last pass reads the events that came with the end of the message.
  while (!p.is_done()) {
    bhttp::read_some(s, buffer, p);
    at = read_events(c.api, p.get().body(), at, seen);
  }
}

void BM_RawMin(benchmark::State& state) {
  const Case c(state);
  const std::string body = request_body(c.api, c.stream, c.tools).dump();
  // The context only provides the socket with an executor; the calls are synchronous, so it is
  // never run.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(server_endpoint());
  s.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  Meter m;
  m.start();
  for (auto _ : state) {
    Seen seen;
    raw_exchange(s, buffer, c, body, seen);
    if (!check(state, c.api, c.stream, seen)) return;
  }
  m.stop(state, c.stream ? DELTAS : 0);
}

void BM_RawMinConnect(benchmark::State& state) {
  const Case c(state);
  const std::string body = request_body(c.api, c.stream, c.tools).dump();
  asio::io_context io;
  Meter m;
  m.start();
  for (auto _ : state) {
    // Socket and buffer live for one iteration, so the measured cost covers connecting, the
    // exchange and closing.
    tcp::socket s(io);
    s.connect(server_endpoint());
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    Seen seen;
    raw_exchange(s, buffer, c, body, seen);
    if (!check(state, c.api, c.stream, seen)) return;
  }
  m.stop(state, c.stream ? DELTAS : 0);
}

// Feeds what `buffer` holds to `p`; true once the message is complete.
template <typename Parser>
bool feed(Parser& p, beast::flat_buffer& buffer) {
  // Loops because one put() need not use up the buffer: it can stop after the header, or between
  // pieces of a chunked body, with bytes still waiting.
  while (buffer.size() > 0 && !p.is_done()) {
    beast::error_code ec;
    const std::size_t used = p.put(buffer.data(), ec);
    buffer.consume(used);
    // The parser needs more bytes than the buffer holds, for example a header cut in half. The
    // unused rest stays in the buffer for the next read; going round again without new data would
    // make no progress. The used bytes are consumed first, so they are not parsed twice.
    if (ec == bhttp::error::need_more) break;
    if (ec) throw beast::system_error(ec);
  }
  return p.is_done();
}

void BM_RawAsyncMin(benchmark::State& state) {
  const Case c(state);
  // The request is serialized once, header and body, and the same bytes are sent on each call, so
  // the loop spends nothing on building it.
  std::string wire;
  {
    std::ostringstream out;
    out << raw_request(c.api, request_body(c.api, c.stream, c.tools).dump());
    wire = out.str();
  }
  asio::io_context io;
  Meter m;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    tcp::socket s(io);
    co_await s.async_connect(server_endpoint(), asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    m.start();
    for (auto _ : state) {
      co_await asio::async_write(s, asio::buffer(wire), asio::use_awaitable);
      bhttp::response_parser<bhttp::string_body> p;
      p.body_limit(boost::none);
      Seen seen;
      std::size_t at = 0;
      for (;;) {
        // Parse first, read second: the first pass finds nothing and falls through to the read.
        // Events are taken before the done test, so those that arrive with the end of the message
        // are not missed.
        const bool done = feed(p, buffer);
        if (c.stream && p.is_header_done()) at = read_events(c.api, p.get().body(), at, seen);
        if (done) break;
        // prepare() gives writable space and commit() makes only the n received bytes readable. If
        // the peer closes the connection, the await throws and ends the loop.
        const std::size_t n = co_await s.async_read_some(buffer.prepare(65536), asio::use_awaitable);
        buffer.commit(n);
      }
      if (!c.stream) read_standard(c.api, p.get().body(), seen);
      if (!check(state, c.api, c.stream, seen)) co_return;
    }
    m.stop(state, c.stream ? DELTAS : 0);
  });
}

void BM_RawCoro(benchmark::State& state) {
  const Case c(state);
  asio::io_context io;
  Meter m;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    beast::tcp_stream s(io);
    co_await s.async_connect(server_endpoint(), asio::use_awaitable);
    s.socket().set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    m.start();
    for (auto _ : state) {
      // Unlike the fixed-body benchmarks, the JSON, including every tool schema, is built and
      // dumped inside the measured loop.
      OJson body = request_body(c.api, c.stream, c.tools);
      // The write refers to this request until it completes, so it must be a named local in the
      // coroutine frame.
      auto req = raw_request(c.api, body.dump());
      co_await bhttp::async_write(s, req, asio::use_awaitable);
      Seen seen;
      if (!c.stream) {
        bhttp::response<bhttp::string_body> res;
        co_await bhttp::async_read(s, buffer, res, asio::use_awaitable);
        read_standard(c.api, res.body(), seen);
      } else {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(boost::none);
        co_await bhttp::async_read_header(s, buffer, p, asio::use_awaitable);
        std::size_t at = 0;
        while (!p.is_done()) {
          co_await bhttp::async_read_some(s, buffer, p, asio::use_awaitable);
          at = read_events(c.api, p.get().body(), at, seen);
        }
      }
      if (!check(state, c.api, c.stream, seen)) co_return;
    }
    m.stop(state, c.stream ? DELTAS : 0);
  });
}

// A template because the two invokers have separate options types with the same field names. With
// a null http the client configuration is left untouched, which is the default mode being
// measured.
template <typename Options>
void common_options(Options& options, const Case& c,
                    const std::shared_ptr<qorv_support::http::Client>& http) {
  options.model_name = "gpt-4.1";
  options.api_key = qorv_core::Secret("sk-bench");
  // Ends in /v1 because the raw clients' paths begin with it.
  options.base_url = "http://127.0.0.1:" + std::to_string(server_port) + "/v1";
  if (c.tools > 0) options.tools = sdk_tools(c.tools);
  if (http) {
    qs::ClientConfigOptions config;
    config.lifecycle = qs::ClientLifecycle::PERSISTENT;
    config.http_client = http;
    options.client_config = qs::ClientConfig::create(std::move(config));
  }
}

// Returns the common base, so that run_sdk() can drive either API through the same invoke() call.
std::shared_ptr<lm::BaseLMInvoker> sdk_invoker(
    const Case& c, const std::shared_ptr<qorv_support::http::Client>& http) {
  if (c.api == CHAT) {
    lm::OpenAIChatCompletionsLMInvokerOptions options;
    common_options(options, c, http);
    return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(options));
  }
  lm::OpenAILMInvokerOptions options;
  common_options(options, c, http);
  return std::make_shared<lm::OpenAILMInvoker>(std::move(options));
}

void run_sdk(benchmark::State& state, bool persistent) {
  const Case c(state);
  asio::io_context io;
  std::shared_ptr<qorv_support::http::Client> http;
  if (persistent) http = std::make_shared<qorv_support::http::Client>();
  auto invoker = sdk_invoker(c, http);
  // Declared outside the coroutine because the event handler keeps a reference to it; it must
  // outlive every call that emits events.
  Seen seen;
  // Counts each "response" event as one delta and ignores other types. check() therefore passes
  // only if the invoker emits one such event for each of the 200 text deltas.
  qorv_core::EventHandler count = [&seen](const qorv_core::Event& e) -> Task<void> {
    if (e.type == "response") {
      seen.text += e.value.get_ref<const std::string&>();
      ++seen.deltas;
    }
    co_return;
  };
  auto emitter =
      std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{count});
  Meter m;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    m.start();
    for (auto _ : state) {
      // Reset in place rather than declared in the loop, since the handler is bound to this one
      // object. Without the reset the second stream would end with 400 deltas.
      seen = Seen();
      lm::InvokeOptions options;
      if (c.stream) options.event_emitter = emitter;
      // Built anew for each call because invoke() is given it by move.
      qs::LMInput input = std::string(PROMPT);
      qs::LMOutput out = co_await invoker->invoke(std::move(input), std::move(options));
      // In the standard case no emitter is set, so the text comes from the returned output.
      if (!c.stream) seen.text = out.text();
      if (!check(state, c.api, c.stream, seen)) co_return;
      benchmark::DoNotOptimize(out);
    }
    m.stop(state, c.stream ? DELTAS : 0);
  });
  // The invoker was configured with this client, so it is released before the client is closed. In
  // default mode http is null and there is nothing to close.
  invoker.reset();
  if (http) http->close_now();
}

void BM_SdkPersistent(benchmark::State& state) { run_sdk(state, true); }
void BM_SdkDefault(benchmark::State& state) { run_sdk(state, false); }

// api, stream, tools
void cases(benchmark::internal::Benchmark* b) {
  // The names follow the argument order that Case reads. The loops below give ten cases per
  // benchmark: four without tools (two APIs, standard and stream) and six standard ones with 1, 8
  // or 32 tools.
  b->ArgNames({"api", "stream", "tools"});
  for (int api : {CHAT, RESPONSES}) {
    b->Args({api, 0, 0});
    b->Args({api, 1, 0});
  }
  // One tool and TOOLS tools: the difference is the cost of each further tool.
  for (int api : {CHAT, RESPONSES}) {
    b->Args({api, 0, 1});
    b->Args({api, 0, TOOLS});
    b->Args({api, 0, MANY_TOOLS});
  }
  // Under a profiler the first call alone can outlast the default: CALL_COST_MIN_TIME sets it.
  // CALL_COST_ITERATIONS fixes the count instead (bench/call_footprint.py subtracts two runs).
  if (const char* iterations = std::getenv("CALL_COST_ITERATIONS")) {
    // Returns here because Google Benchmark does not accept a fixed iteration count together with
    // a minimum time.
    b->Iterations(std::atoll(iterations));
    return;
  }
  // In seconds: "2" gives 2.0, and 0.3 applies when the variable is unset.
  const char* min_time = std::getenv("CALL_COST_MIN_TIME");
  b->MinTime(min_time ? std::atof(min_time) : 0.3);
}

// Pins the calling thread, and threads it starts later inherit the mask. A negative cpu means no
// pinning.
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace call_cost_bench

// Registration runs before main(), and Apply() calls cases() right then, so the environment
// variables it reads must be set before the program starts.
BENCHMARK(call_cost_bench::BM_RawMin)->Apply(call_cost_bench::cases);
BENCHMARK(call_cost_bench::BM_RawCoro)->Apply(call_cost_bench::cases);
BENCHMARK(call_cost_bench::BM_RawAsyncMin)->Apply(call_cost_bench::cases);
BENCHMARK(call_cost_bench::BM_SdkPersistent)->Apply(call_cost_bench::cases);
BENCHMARK(call_cost_bench::BM_RawMinConnect)->Apply(call_cost_bench::cases);
BENCHMARK(call_cost_bench::BM_SdkDefault)->Apply(call_cost_bench::cases);

int main(int argc, char** argv) {
  // Server and client on separate cores when there are two; forked before any thread exists.
  cpu_set_t allowed;
  // Works from the CPUs this process is allowed to use, not from those of the machine: with only 4
  // and 6 allowed, the client gets 4 and the server 6. With a single one, both stay unpinned.
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  const bool two = cpus.size() >= 2;
  pid_t server = call_cost_bench::start_server(two ? cpus[1] : -1);
  call_cost_bench::pin_to(two ? cpus[0] : -1);
  benchmark::Initialize(&argc, argv);
  int rc = 0;
  // Unknown arguments run no benchmark and give exit code 1, but control still reaches the lines
  // that stop the server.
  if (!benchmark::ReportUnrecognizedArguments(argc, argv)) benchmark::RunSpecifiedBenchmarks();
  else rc = 1;
  benchmark::Shutdown();
  // The child sits in pause() and would not end by itself here; waitpid() then reaps it so that no
  // zombie remains.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return rc;
}
