// An invoker given no key leaves its provider's key variable to the client, which reads it as
// it is made. In the lifecycle that makes a client per call, each model call then sends the
// variable's value at that call, also once it changed between calls.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "tests/testing/family_roster.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace key_variable_per_call_test {
namespace {

namespace lm = qorv_inference::lm_invoker;
using qorv_core::Json;
using qorv_testing::FamilyRow;
using qorv_testing::ScriptedHttpServer;

struct Case {
  const char* row;  // of the family roster: its request target and answer
  const char* variable;
  const char* header;
  const char* prefix;  // of the header's value before the key
  std::function<std::shared_ptr<lm::BaseLMInvoker>(const ScriptedHttpServer&)> make;
};

const FamilyRow& roster_row(const std::string& name) {
  for (const FamilyRow& row : qorv_testing::family_roster()) {
    if (row.name == name) return row;
  }
  throw std::runtime_error("no roster row " + name);
}

TEST(KeyVariablePerCall, AModelCallSendsTheVariablesValueOfItsTime) {
  const std::vector<Case> cases = {
      {"Chat Completions", "OPENAI_API_KEY", "Authorization", "Bearer ",
       [](const ScriptedHttpServer& s) -> std::shared_ptr<lm::BaseLMInvoker> {
         lm::OpenAIChatCompletionsLMInvoker::Options o;
         o.model_name = "gpt-4.1";
         o.base_url = s.url("/v1");
         o.retry_config = qorv_testing::roster_detail::no_retry();
         return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
       }},
      {"Anthropic", "ANTHROPIC_API_KEY", "x-api-key", "",
       [](const ScriptedHttpServer& s) -> std::shared_ptr<lm::BaseLMInvoker> {
         lm::AnthropicLMInvokerOptions o;
         o.model_name = "claude-sonnet-4-6";
         o.model_kwargs = Json{{"base_url", s.url("")}};
         o.retry_config = qorv_testing::roster_detail::no_retry();
         return std::make_shared<lm::AnthropicLMInvoker>(std::move(o));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const FamilyRow& row = roster_row(c.row);
    qorv_testing::ScopedEnv key(c.variable, "sk-first-key-0001");
    qorv_testing::ServerOptions options = row.server_options();
    ScriptedHttpServer server({}, options);
    auto invoker = c.make(server);
    auto call = [&invoker]() -> qorv_core::Task<void> {
      lm::InvokeOptions invoke_options;
      qorv_inference::schema::LMInput input = std::string("Hi");
      (void)co_await invoker->invoke(std::move(input), std::move(invoke_options));
    };
    qorv_testing::run_loop(call());
    {
      qorv_testing::ScopedEnv changed(c.variable, "sk-second-key-0002");
      qorv_testing::run_loop(call());
    }
    qorv_testing::run_loop(call());
    const auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    std::vector<std::string> sent;
    for (const auto& r : received) sent.emplace_back(r.headers.get(c.header).value_or(""));
    const std::string first = std::string(c.prefix) + "sk-first-key-0001";
    const std::string second = std::string(c.prefix) + "sk-second-key-0002";
    EXPECT_EQ(sent, (std::vector<std::string>{first, second, first}));
  }
}

}  // namespace
}  // namespace key_variable_per_call_test
