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
#include <atomic>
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
#include <thread>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "tests/testing/family_roster.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

extern char** environ;

namespace descriptor_exhaustion_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_testing::ScriptedHttpServer;
namespace em = qorv_inference::em_invoker;

// One row of the table: a family of the roster, or a variant of one.
struct Row {
  std::string name;
  bool tls = false;
  qorv_testing::ServerOptions server;
  std::string target;  // the call's own request, told apart from a token exchange first
  std::function<qorv_testing::RosterInvoker(const ScriptedHttpServer&)> make;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const qorv_testing::FamilyRow& family : qorv_testing::family_roster()) {
    out.push_back({family.name, family.tls, family.server_options(), family.target,
                   [&family](const ScriptedHttpServer& s) { return family.make(s, {}); }});
    if (family.name != "vLLM embeddings") continue;
    // Retried: the back-off between attempts needs a timer of the loop too.
    out.push_back({family.name + ", retried", family.tls, family.server_options(), family.target,
                   [](const ScriptedHttpServer& s) {
                     em::VLLMEMInvoker::Options o;
                     o.model_name = "served-embedder";
                     o.base_url = s.url("/v1");
                     o.retry_config = Json{{"max_retries", 2}, {"timeout", 10.0}};
                     return qorv_testing::roster_detail::em_invoker<em::VLLMEMInvoker>(
                         std::move(o));
                   }});
  }
  return out;
}

// How a call ended: "ok", or the class of its error; "escaped ..." for an error that left
// the event loop's run() instead of ending the call (a caller's program aborts on it).
std::string outcome(boost::asio::io_context& io, const qorv_testing::RosterInvoker& invoker) {
  std::optional<std::exception_ptr> ended;
  boost::asio::co_spawn(io, invoker.call(), [&ended](std::exception_ptr e) { ended = e; });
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
// (the family's whole error path), a call answered by the warm-up server, and the system
// error that Asio raises when it cannot build an event loop's reactor.
std::string warm_up(const Row& row, std::uint16_t warm_port) {
  std::string refused;
  {
    boost::asio::io_context io;
    const auto nowhere = ScriptedHttpServer::elsewhere(1, row.tls);
    refused = outcome(io, row.make(*nowhere));
    const auto warm = ScriptedHttpServer::elsewhere(warm_port, row.tls);
    outcome(io, row.make(*warm));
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

// What the parent asks of a child run: "ROW-INDEX LIMIT PORT WARM-UP-PORT".
constexpr const char* CHILD_ROW = "QORV_DESCRIPTOR_ROW";

// The child's side, in a fresh copy of this program (a forked copy of a process with threads
// may inherit the allocator's locks held): the warm-up calls, then the call against the
// row's server under its descriptor limit, on a fresh event loop, with only the standard
// streams open.
TEST(DescriptorExhaustionChild, OneRow) {
  const char* asked = std::getenv(CHILD_ROW);
  if (!asked) GTEST_SKIP() << "run by DescriptorExhaustion as a child process";
  ::alarm(60);                      // a hang ends as a signal the parent reports
  std::vector<std::string> fields;  // no stream: its checks would need a descriptor later
  for (std::string_view rest = asked; !rest.empty();) {
    const std::size_t space = std::min(rest.find(' '), rest.size());
    fields.emplace_back(rest.substr(0, space));
    rest.remove_prefix(std::min(space + 1, rest.size()));
  }
  ASSERT_EQ(fields.size(), 4u);
  const Row row = rows().at(std::stoul(fields[0]));
  const int limit = std::stoi(fields[1]);
  const auto port = static_cast<std::uint16_t>(std::stoul(fields[2]));
  const auto warm_port = static_cast<std::uint16_t>(std::stoul(fields[3]));
  report("refused", warm_up(row, warm_port));
  const auto server = ScriptedHttpServer::elsewhere(port, row.tls);
  const qorv_testing::RosterInvoker invoker = row.make(*server);
  boost::asio::io_context io;
  ::close_range(3, ~0U, 0);
  rlimit lowered{};
  ::getrlimit(RLIMIT_NOFILE, &lowered);
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
  report("call", outcome(io, invoker));
  ::_exit(0);  // nothing of the exhausted process is torn down
}

struct ChildRun {
  bool exited = false;
  int status = -1;  // exit code, or the signal that ended it
  std::string output;
};

ChildRun run_child(std::size_t index, std::uint16_t port, std::uint16_t warm_port, int limit) {
  ChildRun run;
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return run;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(CHILD_ROW) + "=" + std::to_string(index) + " " +
                     std::to_string(limit) + " " + std::to_string(port) + " " +
                     std::to_string(warm_port));
  const qorv_testing::TlsCertificate& cert = qorv_testing::TlsCertificate::self_signed();
  env_text.push_back(std::string(qorv_testing::TlsCertificate::INHERITED_CERT_FILE) + "=" +
                     cert.cert_path);
  env_text.push_back(std::string(qorv_testing::TlsCertificate::INHERITED_KEY_FILE) + "=" +
                     cert.key_path);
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

struct Cell {
  int limit = 0;
  ChildRun run;
  std::size_t requests = 0;  // of the call's own target, at the row's server
};

// Every limit of one row in turn, each in a child process of its own, against the row's
// servers (one for the warm-up, one counting the exhausted call's requests).
std::vector<Cell> run_row(const std::vector<Row>& all, std::size_t index) {
  const Row& row = all[index];
  ScriptedHttpServer server({}, row.server);
  ScriptedHttpServer warm_server({}, row.server);
  auto calls = [&server, &row] {
    std::size_t n = 0;
    for (const auto& r : server.received()) n += r.target == row.target ? 1 : 0;
    return n;
  };
  std::vector<Cell> cells;
  for (int limit = 4; limit <= 9; ++limit) {
    Cell cell;
    cell.limit = limit;
    const std::size_t before = calls();
    cell.run = run_child(index, server.port(), warm_server.port(), limit);
    cell.requests = calls() - before;
    cells.push_back(std::move(cell));
  }
  return cells;
}

TEST(DescriptorExhaustion, EveryFamilyFailsToConnectOrReachesTheServerAndNeverAborts) {
  const std::vector<Row> all = rows();
  // Two rows at a time (each child is a whole test program starting up); judged afterwards,
  // in row order.
  std::vector<std::vector<Cell>> table(all.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < all.size(); i = next++) table[i] = run_row(all, i);
  };
  std::thread helper(worker);
  worker();
  helper.join();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const Row& row = all[index];
    for (const Cell& cell : table[index]) {
      SCOPED_TRACE(row.name + ", descriptor limit " + std::to_string(cell.limit));
      const ChildRun& run = cell.run;
      const std::string refused = line_of(run.output, "refused");
      const std::string call = line_of(run.output, "call");
      std::cout << row.name << " | " << cell.limit << " | " << (run.exited ? "exit " : "signal ")
                << run.status << " | " << call << " | " << cell.requests << " requests\n";
      if (!run.exited) {
        ADD_FAILURE() << "ended by signal " << run.status << "\n" << run.output;
        continue;
      }
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_FALSE(refused.empty() || refused == "ok") << run.output;
      if (call == "ok") {
        EXPECT_GE(cell.requests, 1u);
      } else {
        // Out of descriptors before the request: the family's failure to connect.
        EXPECT_EQ(call, refused);
        EXPECT_EQ(cell.requests, 0u);
      }
      // Where not even the event loop's reactor can be built, nothing is sent.
      if (cell.limit == 4) {
        EXPECT_NE(call, "ok");
      }
    }
  }
}

}  // namespace descriptor_exhaustion_test
