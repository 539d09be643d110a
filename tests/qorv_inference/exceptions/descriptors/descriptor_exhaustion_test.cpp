// A call made when the process has (almost) no descriptors left: every family ends it with
// the error it gives for a failed connect, and the server sees no request, or the call
// reaches the server; it never aborts the process. Each row runs in a child process that
// lowers its own descriptor limit and makes the call on a fresh event loop, whose reactor
// (epoll, eventfd, timerfd) must be built then too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/schema/config.hpp"
#include "tests/testing/http_server.hpp"

extern char** environ;

namespace descriptor_exhaustion_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace em = qorv_inference::em_invoker;
namespace qs = qorv_inference::schema;

// One call of a family against `base_url` (the invoker is kept alive by the call).
using Call = std::function<Task<void>()>;

struct Family {
  const char* name;
  std::function<Call(const std::string& base_url)> make;
};

template <typename Invoker>
Call em_caller(std::shared_ptr<Invoker> invoker) {
  return [invoker]() -> Task<void> { co_await invoker->invoke(qs::EMContent("x")); };
}

std::vector<Family> families() {
  std::vector<Family> out;
  out.push_back({"vLLM embeddings", [](const std::string& base) {
                   em::VLLMEMInvoker::Options o;
                   o.model_name = "served-embedder";
                   o.base_url = base + "/v1";
                   return em_caller(std::make_shared<em::VLLMEMInvoker>(std::move(o)));
                 }});
  out.push_back({"Hugging Face embeddings", [](const std::string& base) {
                   em::HuggingFaceEMInvoker::Options o;
                   o.model_name = base + "/embed";
                   o.api_key = qorv_core::Secret("hf-token");
                   return em_caller(std::make_shared<em::HuggingFaceEMInvoker>(std::move(o)));
                 }});
  out.push_back({"TwelveLabs embeddings", [](const std::string& base) {
                   em::TwelveLabsEMInvoker::Options o;
                   o.model_name = "marengo3.0";
                   o.api_key = qorv_core::Secret("tl-key");
                   o.model_kwargs = Json{{"base_url", base + "/v1.3"}};
                   return em_caller(std::make_shared<em::TwelveLabsEMInvoker>(std::move(o)));
                 }});
  return out;
}

// How a call ended: "ok", or the class of its error; "escaped ..." for an error that left
// the event loop's run() instead of ending the call (a caller's program aborts on it).
std::string outcome(boost::asio::io_context& io, const Call& call) {
  std::optional<std::exception_ptr> ended;
  boost::asio::co_spawn(io, call(), [&ended](std::exception_ptr e) { ended = e; });
  io.restart();
  try {
    io.run_for(20s);
  } catch (...) {
    return "escaped " + qorv_core::error_class_name(std::current_exception());
  }
  if (!ended) return "unfinished";
  if (!*ended) return "ok";
  return qorv_core::error_class_name(*ended);
}

void report(const std::string& key, const std::string& value) {
  const std::string text = "@@" + key + " " + value + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// The sanitizers check each dynamic type the first time they meet it, and that check writes
// the object to a pipe: with no descriptor free it fails and reads as a bad object. So every
// type the exhausted call may meet is met once while descriptors are free: a refused connect
// (the family's whole error path), a call answered by `warm_url`'s server, and the system
// error that Asio raises when it cannot build an event loop's reactor.
std::string warm_up(const Family& family, const std::string& warm_url) {
  std::string refused;
  {
    boost::asio::io_context io;
    refused = outcome(io, family.make("http://127.0.0.1:1"));
    outcome(io, family.make(warm_url));
  }
  try {
    boost::throw_exception(
        boost::system::system_error(EMFILE, boost::system::system_category(), "epoll"));
  } catch (const boost::system::system_error& e) {
    [[maybe_unused]] auto code = e.code();
    [[maybe_unused]] std::string what = e.what();
  }
  return refused;
}

// What the parent asks of a child run: "FAMILY-INDEX LIMIT BASE-URL WARM-URL".
constexpr const char* CHILD_ROW = "QORV_DESCRIPTOR_ROW";

// The child's side, in a fresh copy of this program (a forked copy of a process with threads
// may inherit the allocator's locks held): the warm-up calls, then the call against the
// row's server under its descriptor limit, on a fresh event loop, with only the standard
// streams open.
TEST(DescriptorExhaustionChild, OneRow) {
  const char* row = std::getenv(CHILD_ROW);
  if (!row) GTEST_SKIP() << "run by DescriptorExhaustion as a child process";
  ::alarm(60);                      // a hang ends as a signal the parent reports
  std::vector<std::string> fields;  // no stream: its checks would need a descriptor later
  for (std::string_view rest = row; !rest.empty();) {
    const std::size_t space = std::min(rest.find(' '), rest.size());
    fields.emplace_back(rest.substr(0, space));
    rest.remove_prefix(std::min(space + 1, rest.size()));
  }
  ASSERT_EQ(fields.size(), 4u);
  const Family family = families().at(std::stoul(fields[0]));
  const int limit = std::stoi(fields[1]);
  const std::string& base_url = fields[2];
  const std::string& warm_url = fields[3];
  report("refused", warm_up(family, warm_url));
  Call call = family.make(base_url);
  boost::asio::io_context io;
  ::close_range(3, ~0U, 0);
  rlimit lowered{};
  ::getrlimit(RLIMIT_NOFILE, &lowered);
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
  report("call", outcome(io, call));
  ::_exit(0);  // nothing of the exhausted process is torn down
}

struct ChildRun {
  bool exited = false;
  int status = -1;  // exit code, or the signal that ended it
  std::string output;
};

ChildRun run_child(std::size_t index, const std::string& base_url, const std::string& warm_url,
                   int limit) {
  ChildRun run;
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return run;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(CHILD_ROW) + "=" + std::to_string(index) + " " +
                     std::to_string(limit) + " " + base_url + " " + warm_url);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=DescriptorExhaustionChild.OneRow";
  std::vector<char*> argv{program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report_pipe[1]);
  if (rc != 0) {
    ::close(report_pipe[0]);
    return run;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(report_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(report_pipe[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return run;
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return run;
}

// The value of the report line that starts with `key`; empty when there is none.
std::string line_of(const std::string& output, const std::string& key) {
  const std::string prefix = "@@" + key + " ";
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST(DescriptorExhaustion, EveryFamilyFailsToConnectOrReachesTheServerAndNeverAborts) {
  const std::vector<Family> all = families();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const Family& family = all[index];
    qorv_testing::ServerOptions options;
    options.fallback = [](const qorv_testing::ReceivedRequest&) {
      return ScriptedResponse::json(400, R"({"error": {"message": "refused on purpose"}})");
    };
    ScriptedHttpServer server({}, options);
    ScriptedHttpServer warm_server({}, options);
    for (int limit = 4; limit <= 9; ++limit) {
      SCOPED_TRACE(std::string(family.name) + ", descriptor limit " + std::to_string(limit));
      const std::size_t before = server.received().size();
      const ChildRun run = run_child(index, server.url(""), warm_server.url(""), limit);
      const std::size_t requests = server.received().size() - before;
      std::cout << family.name << " | " << limit << " | " << (run.exited ? "exit " : "signal ")
                << run.status << " | " << line_of(run.output, "call") << " | " << requests
                << " requests\n";
      ASSERT_TRUE(run.exited) << "ended by signal " << run.status << "\n" << run.output;
      EXPECT_EQ(run.status, 0) << run.output;
      const std::string refused = line_of(run.output, "refused");
      const std::string call = line_of(run.output, "call");
      EXPECT_FALSE(refused.empty()) << run.output;
      EXPECT_NE(refused, "ok");
      if (call == refused) {
        EXPECT_EQ(requests, 0u) << "a failed connect that reached the server";
      } else {
        // Only a call that reached the server may end another way.
        EXPECT_GE(requests, 1u) << "ended as " << call << ", the refused connect as " << refused;
      }
      // Where not even the event loop's reactor can be built, the call fails to connect.
      if (limit == 4) {
        EXPECT_EQ(call, refused);
      }
    }
  }
}

}  // namespace descriptor_exhaustion_test
