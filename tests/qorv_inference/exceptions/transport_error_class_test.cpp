// Which class a transport failure reaches the caller as. A time-out, in every family and
// client lifecycle, against peers that stall: the retry's own TimeoutError when the client's
// time-out is the retry's (the default), whatever the limit and wherever the peer stalls; the
// provider's APITimeoutError when `model_kwargs` gives the client a shorter time-out of its
// own. A caller catching time-outs catches both. The calls of one limit run together in one
// event loop. A connect that gets no socket is a connection error, never a cancellation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_inference/schema/config.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/no_free_descriptors.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace transport_error_class_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace qs = qorv_inference::schema;
namespace lm = qorv_inference::lm_invoker;
namespace em = qorv_inference::em_invoker;
namespace dm = qorv_inference::dm_invoker;

struct CallSetup {
  std::string base_url{};
  double retry_timeout = 30.0;
  std::optional<double> client_timeout{};  // `model_kwargs` "timeout"
  bool persistent = false;
  bool streamed = false;
};

// One invoker of a family and the call it makes (the invoker is kept alive by the call).
using Call = std::function<Task<void>()>;

// Ephemeral unless the setup asks for a persistent client: none given makes a client per call.
template <typename Options>
void set_lifecycle(Options& o, const CallSetup& s) {
  if (!s.persistent) return;
  qs::ClientConfigOptions c;
  c.lifecycle = qs::ClientLifecycle::PERSISTENT;
  o.client_config = qs::ClientConfig::create(std::move(c));
}

Json model_kwargs(const CallSetup& s) {
  Json kwargs{{"base_url", s.base_url}};
  if (s.client_timeout) kwargs["timeout"] = *s.client_timeout;
  return kwargs;
}

template <typename Invoker>
Task<void> lm_call(std::shared_ptr<Invoker> invoker, bool streamed) {
  lm::InvokeOptions options;
  if (streamed) options.event_emitter = qorv_testing::EventRecorder().emitter();
  qs::LMInput input = std::string("Hi");
  co_await invoker->invoke(std::move(input), std::move(options));
}

template <typename Invoker>
Call lm_caller(std::shared_ptr<Invoker> invoker, bool streamed) {
  return [invoker, streamed] { return lm_call(invoker, streamed); };
}

Task<void> em_call(std::shared_ptr<em::OpenAIEMInvoker> invoker) {
  co_await invoker->invoke(qs::EMContent("x"));
}

template <typename Invoker>
Task<void> dm_call(std::shared_ptr<Invoker> invoker) {
  qs::OrderedMap<qs::DMQuestion> questions = {{"a", qs::DMQuestion::noul("A?")}};
  co_await invoker->invoke(qs::DMContent("s"), std::move(questions));
}

struct Family {
  const char* name;
  // The stream it stalls inside of, for streamed calls; empty: the family does not stream.
  std::string stream_fixture;
  // Its `model_kwargs` may set the client's time-out apart from the retry's.
  bool client_time_out;
  std::function<Call(const CallSetup&)> make;
};

Call embeddings(const CallSetup& s) {
  em::OpenAIEMInvoker::Options o;
  o.model_name = "text-embedding-3-small";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = s.base_url + "/v1";
  o.retry_config = Json{{"timeout", s.retry_timeout}};
  set_lifecycle(o, s);
  auto invoker = std::make_shared<em::OpenAIEMInvoker>(std::move(o));
  return [invoker] { return em_call(invoker); };
}

std::vector<Family> families() {
  std::vector<Family> out;
  out.push_back({"OpenAI Responses", "openai/text.chunks.txt", false, [](const CallSetup& s) {
                   lm::OpenAILMInvokerOptions o;
                   o.model_name = "gpt-4.1";
                   o.api_key = qorv_core::Secret("sk-test");
                   o.base_url = s.base_url + "/v1";
                   o.retry_config = Json{{"timeout", s.retry_timeout}};
                   set_lifecycle(o, s);
                   return lm_caller(std::make_shared<lm::OpenAILMInvoker>(std::move(o)),
                                    s.streamed);
                 }});
  out.push_back({"Chat Completions", "openai_chat_completions/text.chunks.txt", false,
                 [](const CallSetup& s) {
                   lm::OpenAIChatCompletionsLMInvoker::Options o;
                   o.model_name = "gpt-4.1";
                   o.api_key = qorv_core::Secret("sk-test");
                   o.base_url = s.base_url + "/v1";
                   o.retry_config = Json{{"timeout", s.retry_timeout}};
                   set_lifecycle(o, s);
                   return lm_caller(
                       std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o)),
                       s.streamed);
                 }});
  out.push_back({"Anthropic", "anthropic/text.chunks.txt", true, [](const CallSetup& s) {
                   lm::AnthropicLMInvokerOptions o;
                   o.model_name = "claude-sonnet-4-6";
                   o.api_key = qorv_core::Secret("sk-ant-test");
                   o.model_kwargs = model_kwargs(s);
                   o.retry_config = Json{{"timeout", s.retry_timeout}};
                   set_lifecycle(o, s);
                   return lm_caller(std::make_shared<lm::AnthropicLMInvoker>(std::move(o)),
                                    s.streamed);
                 }});
  out.push_back({"OpenAI embeddings", "", false, embeddings});
  out.push_back({"Perplexity decisions", "", true, [](const CallSetup& s) -> Call {
                   dm::PerplexityDMInvoker::Options o;
                   o.model_name = "pplx-decider-v1-27b";
                   o.api_key = qorv_core::Secret("px-key");
                   o.model_kwargs = model_kwargs(s);
                   o.retry_config = Json{{"timeout", s.retry_timeout}};
                   set_lifecycle(o, s);
                   auto invoker = std::make_shared<dm::PerplexityDMInvoker>(std::move(o));
                   return [invoker] { return dm_call(invoker); };
                 }});
  out.push_back({"TypeSafe decisions", "", true, [](const CallSetup& s) -> Call {
                   dm::TypeSafeDMInvoker::Options o;
                   o.model_name = "jev-latest";
                   o.api_key = qorv_core::Secret("ts-key");
                   o.model_kwargs = model_kwargs(s);
                   o.retry_config = Json{{"timeout", s.retry_timeout}};
                   set_lifecycle(o, s);
                   auto invoker = std::make_shared<dm::TypeSafeDMInvoker>(std::move(o));
                   return [invoker] { return dm_call(invoker); };
                 }});
  return out;
}

// One row: a family, a lifecycle and a call shape, with its own stalling peer. A persistent
// invoker makes two calls in turn (the second on the client the first one left).
struct Row {
  std::string what;
  std::unique_ptr<ScriptedHttpServer> server;
  Call call;
  int calls = 1;
  std::vector<std::string> outcomes{};
};

ScriptedResponse stalling(const Family& family, bool streamed) {
  if (!streamed) return ScriptedResponse::stall(10s);
  const std::string sse = qorv_testing::chunks_sse(family.stream_fixture);
  return ScriptedResponse::sse(sse).truncate(sse.size() / 2, ScriptedResponse::End::STALL);
}

std::string class_of(const std::exception_ptr& error) {
  if (!error) return "no error";
  return qorv_core::error_class_name(error);
}

Task<void> run_row(Row& row) {
  for (int i = 0; i < row.calls; ++i) {
    std::exception_ptr error;
    try {
      co_await row.call();
    } catch (...) {
      error = std::current_exception();
    }
    row.outcomes.push_back(class_of(error));
  }
}

// Builds the rows of every family (those that set a client time-out only, when
// `client_timeout` is given), runs them together and checks each call's class and that each
// peer saw its connections close.
void run_rows(double retry_timeout, std::optional<double> client_timeout,
              const std::string& expected) {
  boost::asio::io_context io;  // declared first: the invokers' clients die before it
  std::vector<Row> rows;
  for (const Family& family : families()) {
    if (client_timeout && !family.client_time_out) continue;
    for (bool persistent : {false, true}) {
      for (bool streamed : {false, true}) {
        if (streamed && family.stream_fixture.empty()) continue;
        Row row;
        row.what = std::string(family.name) + (persistent ? ", persistent" : ", ephemeral") +
                   (streamed ? ", streamed" : "");
        row.calls = persistent ? 2 : 1;
        std::vector<qorv_testing::Exchange> script;
        for (int i = 0; i < row.calls; ++i)
          script.push_back({.response = stalling(family, streamed)});
        row.server = std::make_unique<ScriptedHttpServer>(std::move(script));
        row.call = family.make(CallSetup{.base_url = row.server->url(""),
                                         .retry_timeout = retry_timeout,
                                         .client_timeout = client_timeout,
                                         .persistent = persistent,
                                         .streamed = streamed});
        rows.push_back(std::move(row));
      }
    }
  }
  int finished = 0;
  for (Row& row : rows) {
    boost::asio::co_spawn(io, run_row(row), [&finished](std::exception_ptr) { ++finished; });
  }
  io.run_for(60s);  // a stuck call fails the count below instead of hanging the test
  EXPECT_EQ(finished, static_cast<int>(rows.size()));
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.outcomes, std::vector<std::string>(row.calls, expected));
    EXPECT_TRUE(row.server->wait_for_peer_closes(row.calls, 5s));
  }
}

TEST(TimeOutClass, TheRetrysTimeOutDecidesWhenTheClientsTimeOutIsTheRetrys) {
  for (double limit : {0.05, 0.2, 0.5, 2.0}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    run_rows(limit, std::nullopt, "TimeoutError");
  }
}

TEST(TimeOutClass, AShorterClientTimeOutFromModelKwargsEndsAsTheProvidersTimeOut) {
  for (double client_limit : {0.05, 0.2}) {
    SCOPED_TRACE("client limit " + std::to_string(client_limit));
    run_rows(30.0, client_limit, "APITimeoutError");
  }
}

TEST(ConnectFailureClass, NoFreeDescriptorIsAConnectionErrorNotACancellation) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, "{}")}});
  boost::asio::io_context io;
  auto outcome = [&io](const Call& call) {
    try {
      qorv_testing::run_on(io, call(), 20s);
    } catch (...) {
      return class_of(std::current_exception());
    }
    return class_of(nullptr);
  };
  // The same failure path once while descriptors are free (a refused connect): the
  // sanitizers' first check of each type it meets needs a descriptor of its own.
  EXPECT_EQ(outcome(embeddings(CallSetup{.base_url = "http://127.0.0.1:1"})), "APIConnectionError");
  Call call = embeddings(CallSetup{.base_url = server.url("")});
  std::string exhausted;
  {
    qorv_testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.exhausted());
    exhausted = outcome(call);
  }
  EXPECT_EQ(exhausted, "APIConnectionError");
  EXPECT_EQ(server.connections(), 0u);
}

// A member of the Chat Completions family over the same client reads its transport failures
// as the family does: a refused connect, a connect with no free descriptor and a reused
// connection the peer reset are connection errors, each in one class for every member.
TEST(ConnectFailureClass, EveryChatCompletionsMemberGivesTheConnectionError) {
  auto snowflake = [](const std::string& base_url) -> Call {
    lm::SnowflakeLMInvoker::Options o;
    o.model_name = "claude-sonnet-4-5";
    o.api_key = qorv_core::Secret("pat");
    o.base_url = base_url + "/api/v2/cortex/v1";
    o.retry_config = Json{{"timeout", 20.0}};
    qs::ClientConfigOptions c;
    c.lifecycle = qs::ClientLifecycle::PERSISTENT;
    o.client_config = qs::ClientConfig::create(std::move(c));
    return lm_caller(std::make_shared<lm::SnowflakeLMInvoker>(std::move(o)), false);
  };
  auto chat = [](const std::string& base_url) -> Call {
    lm::OpenAIChatCompletionsLMInvoker::Options o;
    o.model_name = "gpt-4.1";
    o.api_key = qorv_core::Secret("sk-test");
    o.base_url = base_url + "/v1";
    o.retry_config = Json{{"timeout", 20.0}};
    qs::ClientConfigOptions c;
    c.lifecycle = qs::ClientLifecycle::PERSISTENT;
    o.client_config = qs::ClientConfig::create(std::move(c));
    return lm_caller(std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o)), false);
  };
  const std::string answer = qorv_testing::read_fixture("openai_chat_completions/text.json");
  for (const auto& [name, make] :
       {std::pair<const char*, std::function<Call(const std::string&)>>{"Snowflake", snowflake},
        {"Chat Completions", chat}}) {
    SCOPED_TRACE(name);
    boost::asio::io_context io;
    auto outcome = [&io](const Call& call) {
      try {
        qorv_testing::run_on(io, call(), 20s);
      } catch (...) {
        return class_of(std::current_exception());
      }
      return class_of(nullptr);
    };
    EXPECT_EQ(outcome(make("http://127.0.0.1:1")), "APIConnectionError");
    // The first answer keeps its connection; the second request finds it reset.
    ScriptedHttpServer server(
        {{.response = ScriptedResponse::json(200, answer)},
         {.response = ScriptedResponse::raw("", ScriptedResponse::End::RESET)}});
    Call reused = make(server.url(""));
    EXPECT_EQ(outcome(reused), "no error");
    EXPECT_EQ(outcome(reused), "APIConnectionError");
    ScriptedHttpServer unreached({{.response = ScriptedResponse::json(200, answer)}});
    Call fresh = make(unreached.url(""));
    std::string exhausted;
    {
      qorv_testing::NoFreeDescriptors none;
      ASSERT_TRUE(none.exhausted());
      exhausted = outcome(fresh);
    }
    EXPECT_EQ(exhausted, "APIConnectionError");
    EXPECT_EQ(unreached.connections(), 0u);
  }
}

}  // namespace transport_error_class_test
