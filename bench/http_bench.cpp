// Request rate of qorv_support::http::Client against the loopback server, next to a minimal
// raw Beast request loop on one kept-alive connection in the same run.
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace {

namespace asio = boost::asio;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

const std::string BODY =
    R"({"id":"resp_1","object":"response","output":[{"type":"message","content":"ok"}]})";

ScriptedHttpServer& server(bool tls, bool resumption = true) {
  auto make = [](bool t, bool r = true) {
    auto options = bench_support::server_options([](const qorv_testing::ReceivedRequest&) {
      return ScriptedResponse::json(200, BODY);
    });
    options.tls = t;
    options.tls_resumption = r;
    return new ScriptedHttpServer({}, std::move(options));
  };
  static ScriptedHttpServer* plain = make(false);
  static ScriptedHttpServer* secure = make(true);
  if (tls && !resumption) {
    static ScriptedHttpServer* full = make(true, false);
    return *full;
  }
  return tls ? *secure : *plain;
}

void BM_SupportHttpClient(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  std::string url = server(tls).url("/v1/responses");
  asio::io_context io;
  qorv_support::http::ClientOptions options;
  options.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  if (state.range(1) == 0) options.timeout.reset();
  auto client = std::make_shared<qorv_support::http::Client>(options);
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      qorv_support::http::Request req{.method = "POST",
                                 .url = url,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"model":"m","input":"hi"})"};
      auto r = co_await client->send(std::move(req));
      if (r.body.size() != BODY.size()) throw std::runtime_error("bad body");
      benchmark::DoNotOptimize(r);
    }
  };
  bench_support::run_io(state, io, loop);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawBeast(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  bench_support::run_raw_beast(
      state, {.port = server(tls).port(), .tls = tls},
      [] { return bench_support::raw_post("/v1/responses", R"({"model":"m","input":"hi"})"); },
      [](const std::string& body) {
        if (body.size() != BODY.size()) throw std::runtime_error("bad body");
        benchmark::DoNotOptimize(body);
      });
  state.SetItemsProcessed(state.iterations());
}

// One https call per iteration as the invokers' two client lifecycles make it: a client
// made and closed per call (ephemeral, the default) or one client kept (persistent). The
// ephemeral figure is what TLS set-up costs a call: building a context (the system's
// certificate store) and a handshake, full (a peer that allows no resumption) or resumed.
void BM_TlsCallByLifecycle(benchmark::State& state) {
  const bool ephemeral = state.range(0) != 0;
  std::string url = server(true, state.range(1) != 0).url("/v1/responses");
  asio::io_context io;
  qorv_support::http::ClientOptions options;
  options.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  auto kept = std::make_shared<qorv_support::http::Client>(options);
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto client = ephemeral ? std::make_shared<qorv_support::http::Client>(options) : kept;
      qorv_support::http::Request req{.method = "POST",
                                      .url = url,
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = R"({"model":"m","input":"hi"})"};
      auto r = co_await client->send(std::move(req));
      if (r.body.size() != BODY.size()) throw std::runtime_error("bad body");
      if (ephemeral) co_await client->close();
    }
  };
  bench_support::run_io(state, io, loop);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall time: the server runs on its own thread. Run with --benchmark_repetitions on a
// busy machine and compare medians.
BENCHMARK(BM_RawBeast)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SupportHttpClient)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"tls", "timeout"})
    ->UseRealTime()
    ->MinTime(1.0);

// CPU: the process's, the server's thread (its side of each handshake) included.
BENCHMARK(BM_TlsCallByLifecycle)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->ArgNames({"ephemeral", "resumption"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(1.0);

BENCHMARK_MAIN();
