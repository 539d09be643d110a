// Scripted loopback HTTP/1.1 and HTTPS server for tests: answers a script of expected
// requests with canned responses, records what it received, injects faults.
//
//   qorv_testing::ScriptedHttpServer server({
//       {.method = "POST", .target = "/v1/chat",
//        .response = qorv_testing::ScriptedResponse::json(429, R"({"error":{}})",
//                                                           {{"Retry-After", "7"}})},
//   }, {.tls = true});
//   qorv_support::http::Request request{.method = "POST", .url = server.url("/v1/chat"), ...};
//   co_await client.send(std::move(request));
//   server.verify();  // every exchange served as expected, nothing unexpected
//
// The server runs on its own thread (so blocking peers such as curl can talk to it), binds
// 127.0.0.1 on an ephemeral port and stops by itself after `lifetime`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv_support/http/headers.hpp"
#include "tests/testing/gate.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_testing {

using std::chrono::milliseconds;

struct ReceivedRequest {
  std::string method{};
  std::string target{};
  qorv_support::http::Headers headers{};  // wire order, as spelled by the client
  std::string body{};                // chunked framing removed
  bool chunked = false;
  std::size_t connection = 0;  // which accepted connection carried it (1, 2, ...)
};

// The bytes the server writes, piece by piece, and how the connection ends.
struct ScriptedResponse {
  struct Write {
    std::string bytes{};
    milliseconds delay{0};  // waited before this write
    std::shared_ptr<Gate> gate{};  // when set, opened before this write (after the delay)
  };
  enum class End {
    KEEP_ALIVE,  // read the next request on the same connection
    CLOSE,       // orderly close by the server
    RESET,       // abortive close (TCP RST)
    STALL,       // say nothing more; wait until the peer closes (at most stall_limit)
  };

  std::vector<Write> writes{};
  End end = End::KEEP_ALIVE;
  milliseconds stall_limit{10000};

  // Status line and headers; Content-Length is added for `body` unless `chunked`.
  static std::string head(int status, const qorv_support::http::Headers& headers,
                          std::optional<std::size_t> content_length, bool chunked = false);
  static ScriptedResponse json(int status, std::string body, qorv_support::http::Headers extra = {});
  static ScriptedResponse text(int status, std::string body,
                               std::string content_type = "text/plain",
                               qorv_support::http::Headers extra = {});
  // Body sent in `pieces`, each after `delay`; chunked transfer or, when not, ended by close.
  static ScriptedResponse streamed(int status, qorv_support::http::Headers headers,
                                   std::vector<std::string> pieces, milliseconds delay = {},
                                   bool chunked = true);
  // An SSE transcript cut at the given byte offsets, `delay` before each piece.
  static ScriptedResponse sse(const std::string& transcript, std::vector<std::size_t> cuts = {},
                              milliseconds delay = {}, bool chunked = true);
  // "data: p\n\n" for each payload.
  static std::string sse_transcript(const std::vector<std::string>& payloads);
  // Exactly these bytes, then `end`.
  static ScriptedResponse raw(std::string bytes, End end = End::CLOSE);
  // Reads the request and never answers.
  static ScriptedResponse stall(milliseconds limit = milliseconds(10000));

  // Keeps only the first `bytes` bytes of what would be written, then ends with `end`.
  ScriptedResponse& truncate(std::size_t bytes, End end = End::RESET);
  ScriptedResponse& delay_first(milliseconds delay);
  ScriptedResponse& then(End e) {
    end = e;
    return *this;
  }
};

struct Exchange {
  std::string method{};  // expected; empty accepts any
  std::string target{};  // expected path and query; empty accepts any
  // Further checks on the request (gtest EXPECT_* are fine: they are thread-safe).
  std::function<void(const ReceivedRequest&)> check{};
  ScriptedResponse response{};
  // Builds the response from the request instead of `response`.
  std::function<ScriptedResponse(const ReceivedRequest&)> respond{};
};

struct ServerOptions {
  bool tls = false;
  // Served instead of TlsCertificate::self_signed() (it must outlive the server).
  const TlsCertificate* certificate = nullptr;
  // Off: no session tickets nor session cache, so every handshake is a full one.
  bool tls_resumption = true;
  milliseconds lifetime{30000};
  std::size_t max_connections = 1000;
  std::size_t max_requests_per_connection = 10000;
  std::size_t max_request_body = 16 * 1024 * 1024;
  // Off for load tests: received() then stays empty.
  bool record_requests = true;
  // Answers every request once the script is used up (benchmarks); none: a 500 and a failure.
  std::function<ScriptedResponse(const ReceivedRequest&)> fallback{};
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::vector<Exchange> script, ServerOptions options = {});
  // A stand-in for a server that runs in another process (the parent of a test's child
  // process): url() and port() name that server; nothing else may be asked of it.
  static std::unique_ptr<ScriptedHttpServer> elsewhere(std::uint16_t port, bool tls);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" + path (https with TLS).
  std::string url(const std::string& path = "/") const;
  void add(Exchange exchange);

  std::vector<ReceivedRequest> received() const;
  // Script mismatches and unexpected requests, in order.
  std::vector<std::string> failures() const;
  std::size_t connections() const;  // accepted so far
  // Connections the server holds now, and the most it held at once: a client's bound on its
  // connections shows here, counted at the peer.
  std::size_t open_connections() const;
  std::size_t peak_connections() const;
  std::size_t pending() const;  // exchanges not served yet
  // TLS handshakes that resumed an earlier session.
  std::size_t resumed_handshakes() const;
  // Connections the client ended while the server still held them open.
  std::size_t peer_closes() const;
  bool wait_for_peer_closes(std::size_t count, milliseconds timeout) const;
  // Adds a test failure for every mismatch and every exchange left unserved.
  void verify() const;
  void stop();

  struct State;

 private:
  // Tagged: `ScriptedHttpServer server({}, {})` must not find it.
  struct Elsewhere {};
  ScriptedHttpServer(Elsewhere, std::uint16_t port, bool tls)
      : port_(port), elsewhere_tls_(tls) {}

  std::shared_ptr<State> state_{};
  std::uint16_t port_ = 0;
  bool elsewhere_tls_ = false;
  std::thread thread_{};
};

}  // namespace qorv_testing
