// One embedding call of many texts in the families that send one request per input
// (TwelveLabs, Hugging Face, vLLM) against a loopback server: the call's wall time, the most
// connections the server held at once and the calling process's peak resident memory. Each
// family's call runs in a child process of its own, so its peak memory is that call's alone;
// the server runs in the parent and counts the connections. Not a Google Benchmark: one
// large call per family, whose bound on connections and memory is the point, not a cost per
// iteration. Arguments starting with "--" (scripts/bench.sh passes its own) are ignored.
//
//   ./bench_em_fanout_bench [inputs, default 100000] [dimensions, default 256]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "tests/testing/http_server.hpp"

namespace {

namespace em = qorv_inference::em_invoker;
using qorv_core::Json;
using qorv_inference::schema::EMContent;

// Each attempt's bound: the call is measured, not cut at the default 30 seconds.
const Json RETRY = Json{{"timeout", 600.0}};

struct Family {
  const char* name;
  std::function<std::shared_ptr<em::BaseEMInvoker>(const qorv_testing::ScriptedHttpServer&)> make;
  // The answer to every request: one vector of the given numbers.
  std::function<std::string(const std::string& numbers)> answer;
};

std::vector<Family> families() {
  return {
      {"twelvelabs",
       [](const qorv_testing::ScriptedHttpServer& server) {
         em::TwelveLabsEMInvoker::Options o;
         o.model_name = "marengo3.0";
         o.api_key = qorv_core::Secret("tl-key");
         o.model_kwargs = Json{{"base_url", server.url("/v1.3")}};
         o.retry_config = RETRY;
         return std::make_shared<em::TwelveLabsEMInvoker>(std::move(o));
       },
       [](const std::string& numbers) {
         return R"({"text_embedding": {"segments": [{"float": )" + numbers + "}]}}";
       }},
      {"huggingface",
       [](const qorv_testing::ScriptedHttpServer& server) {
         em::HuggingFaceEMInvoker::Options o;
         o.model_name = server.url("/embed");
         o.api_key = qorv_core::Secret("hf-token");
         o.retry_config = RETRY;
         return std::make_shared<em::HuggingFaceEMInvoker>(std::move(o));
       },
       [](const std::string& numbers) { return numbers; }},
      {"vllm",
       [](const qorv_testing::ScriptedHttpServer& server) {
         em::VLLMEMInvoker::Options o;
         o.model_name = "served-embedder";
         o.base_url = server.url("/v1");
         o.retry_config = RETRY;
         return std::make_shared<em::VLLMEMInvoker>(std::move(o));
       },
       [](const std::string& numbers) {
         return R"({"data": [{"object": "embedding", "index": 0, "embedding": )" + numbers + "}]}";
       }},
  };
}

struct Outcome {
  bool ok = false;
  std::string error{};
  double wall_s = 0;
  std::size_t vectors = 0;
  long peak_rss_kb = 0;
};

// The call, in the child: its outcome as one line on `out`.
[[noreturn]] void call_in_child(const Family& family,
                                const qorv_testing::ScriptedHttpServer& server, int inputs,
                                int out) {
  Outcome outcome;
  {
    auto invoker = family.make(server);
    std::vector<EMContent> texts;
    texts.reserve(static_cast<std::size_t>(inputs));
    for (int i = 0; i < inputs; ++i) texts.emplace_back("document number " + std::to_string(i));
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, invoker->invoke(std::move(texts)),
                          [&](std::exception_ptr e, std::vector<qorv_inference::schema::Vector> v) {
                            outcome.vectors = v.size();
                            if (!e) {
                              outcome.ok = true;
                              return;
                            }
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              outcome.error = ex.what();
                            }
                          });
    io.run();
    outcome.wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  outcome.peak_rss_kb = usage.ru_maxrss;
  std::string line = outcome.ok ? "ok" : "error";
  line += " " + std::to_string(outcome.wall_s) + " " + std::to_string(outcome.peak_rss_kb) + " " +
          std::to_string(outcome.vectors) + " " + outcome.error.substr(0, 200) + "\n";
  const ssize_t written = ::write(out, line.data(), line.size());
  ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--", 0) == 0) continue;
    numbers.push_back(std::atoi(argv[i]));
  }
  const int inputs = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 100000;
  const int dimensions = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 256;
  std::string vector = "[";
  for (int j = 0; j < dimensions; ++j) {
    if (j > 0) vector += ", ";
    vector += Json(-0.05 + 0.0001 * ((j * 7) % 997)).dump();
  }
  vector += "]";

  std::printf("%d inputs of one call, vectors of %d numbers, one child process per family\n",
              inputs, dimensions);
  std::printf("%-12s %-7s %9s %11s %12s %13s\n", "family", "result", "wall_s", "vectors",
              "peak_conns", "peak_rss_MB");
  for (const Family& family : families()) {
    const std::string body = family.answer(vector);
    qorv_testing::ScriptedHttpServer server(
        {}, bench_support::server_options([body](const qorv_testing::ReceivedRequest&) {
          return qorv_testing::ScriptedResponse::json(200, body);
        }));
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      std::perror("pipe");
      return 1;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      ::close(pipe_fds[0]);
      call_in_child(family, server, inputs, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char result[16] = "";
    double wall = 0;
    long rss_kb = 0;
    std::size_t vectors = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%15s %lf %ld %zu %n", result, &wall, &rss_kb, &vectors,
                    &consumed) < 4) {
      std::printf("%-12s the child ended without a result (status %d)\n", family.name, status);
      continue;
    }
    std::printf("%-12s %-7s %9.2f %11zu %12zu %13.1f", family.name, result, wall, vectors,
                server.peak_connections(), static_cast<double>(rss_kb) / 1024.0);
    std::string error = line.substr(static_cast<std::size_t>(consumed));
    while (!error.empty() && error.back() == '\n') error.pop_back();
    if (std::string(result) != "ok") std::printf("  %s", error.c_str());
    std::printf("\n");
  }
  return 0;
}
