// A call's tools are written once and reused while the invoker's tools stay the same: every
// way of changing them between two calls must reach the wire of the second call.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/gate.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace tools_between_calls_test {
namespace {

namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Json;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

qorv_core::Tool tool(const std::string& name, const char* city_type = "string") {
  Json schema = {{"type", "object"}, {"properties", {{"city", {{"type", city_type}}}}}};
  return qorv_core::Tool::from_function(name, "Tool " + name + ".", std::move(schema),
                                        [](const Json&) { return Json("ok"); });
}

std::vector<qs::LMTool> tools_of(std::initializer_list<const char*> names) {
  std::vector<qs::LMTool> out;
  for (const char* name : names) out.emplace_back(tool(name));
  return out;
}

// Function tools one per entry of "tools", by the entry's name.
Json& entries(Json& tools) {
  return tools;
}

struct Family {
  const char* name;
  const char* target;
  const char* fixture;
  std::function<std::shared_ptr<lm::BaseLMInvoker>(const ScriptedHttpServer&)> make;
  // The function tool's name within one wire entry.
  std::function<Json(const Json&)> tool_name;
  // A response schema may be set beside the tools.
  bool schema_with_tools = true;
  // The function tools within the "tools" of the built-in configuration, and of the wire.
  std::function<Json&(Json&)> functions = entries;
  std::function<Json&(Json&)> wire_functions = entries;
  // What the request sends of the built-in configuration's "tools".
  std::function<Json(const Json&)> wire = [](const Json& tools) { return tools; };
};

template <typename Options>
Options options_for(const ScriptedHttpServer& server) {
  Options o;
  o.model_name = "gpt-4.1";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = server.url("/v1");
  o.tools = tools_of({"a"});
  return o;
}

Json& declarations(Json& tools, const char* key) {
  if (tools.empty()) tools.push_back(Json::object());
  return tools[0][key];
}

const Family FAMILIES[] = {
    {"chat", "/v1/chat/completions", "openai_chat_completions/text.json",
     [](const ScriptedHttpServer& server) -> std::shared_ptr<lm::BaseLMInvoker> {
       return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(
           options_for<lm::OpenAIChatCompletionsLMInvokerOptions>(server));
     },
     [](const Json& entry) { return entry["function"]["name"]; }},
    {"responses", "/v1/responses", "openai/text.json",
     [](const ScriptedHttpServer& server) -> std::shared_ptr<lm::BaseLMInvoker> {
       return std::make_shared<lm::OpenAILMInvoker>(
           options_for<lm::OpenAILMInvokerOptions>(server));
     },
     [](const Json& entry) { return entry["name"]; }},
    {"anthropic", "/v1/messages", "anthropic/text.json",
     [](const ScriptedHttpServer& server) -> std::shared_ptr<lm::BaseLMInvoker> {
       lm::AnthropicLMInvokerOptions o;
       o.model_name = "claude-sonnet-4-6";
       o.api_key = qorv_core::Secret("sk-ant-test");
       o.model_kwargs = Json{{"base_url", server.url("")}};
       o.tools = tools_of({"a"});
       return std::make_shared<lm::AnthropicLMInvoker>(std::move(o));
     },
     [](const Json& entry) { return entry["name"]; }, false},
    // All function tools in one entry, sent in camelCase.
    {"google", "/v1beta/models/gemini-2.5-flash:generateContent", "google/text.json",
     [](const ScriptedHttpServer& server) -> std::shared_ptr<lm::BaseLMInvoker> {
       lm::GoogleLMInvokerOptions o;
       o.model_name = "gemini-2.5-flash";
       o.api_key = qorv_core::Secret("google-test");
       o.model_kwargs = Json{{"base_url", server.url("")}};
       o.tools = tools_of({"a"});
       return std::make_shared<lm::GoogleLMInvoker>(std::move(o));
     },
     [](const Json& entry) { return entry["name"]; }, false,
     [](Json& tools) -> Json& { return declarations(tools, "function_declarations"); },
     [](Json& tools) -> Json& { return declarations(tools, "functionDeclarations"); },
     [](const Json& tools) {
       return qorv_clients::google_genai::wire_config_value("tools", tools);
     }},
};

// The family whose invoker the steps change.
const Family* current = nullptr;
Json& edit_functions(lm::BaseLMInvoker& i) {
  return current->functions(i._builtin_config["tools"]);
}

struct Step {
  const char* name;
  std::function<void(lm::BaseLMInvoker&)> change;
  // The function tools the call must send, by name; empty: no "tools" member.
  std::vector<std::string> sent;
  // Given to the call: its tools replace the invoker's.
  std::optional<Json> hyperparameters{};
  // Changes the response schema: the answer's text need not be a structured output of it, only
  // the request matters.
  bool schema = false;
};

// Each step changes the invoker, then calls it; a step without a change calls it again.
const std::vector<Step>& steps() {
  static const std::vector<Step> all = {
      {"as made", nullptr, {"a"}},
      {"again", nullptr, {"a"}},
      {"set_tools",
       [](lm::BaseLMInvoker& i) {
         i.set_tools(tools_of({"a", "b"}));
       },
       {"a", "b"}},
      {"set_tools twice, same count",
       [](lm::BaseLMInvoker& i) {
         i.set_tools(tools_of({"c", "d"}));
         i.set_tools(tools_of({"e", "f"}));
       },
       {"e", "f"}},
      {"set_tools, same names, another schema",
       [](lm::BaseLMInvoker& i) {
         i.set_tools(std::vector<qs::LMTool>{tool("e", "integer"), tool("f")});
       },
       {"e", "f"}},
      {"builtin configuration edited in place",
       [](lm::BaseLMInvoker& i) { edit_functions(i).erase(1); },
       {"e"}},
      {"builtin configuration assigned",
       [](lm::BaseLMInvoker& i) { i._builtin_config = Json::object(); },
       {}},
      {"set_tools after an assignment",
       [](lm::BaseLMInvoker& i) { i.set_tools(tools_of({"g"})); },
       {"g"}},
      {"response schema set",
       [](lm::BaseLMInvoker& i) {
         i.set_response_schema(Json{{"title", "City"},
                                    {"type", "object"},
                                    {"properties", {{"city", {{"type", "string"}}}}}});
       },
       {"g"},
       std::nullopt,
       true},
      {"response schema cleared",
       [](lm::BaseLMInvoker& i) { i.clear_response_schema(); },
       {"g"},
       std::nullopt,
       true},
      {"tools of the call", nullptr, {}, Json{{"tools", Json::array()}}},
      {"after the call's own tools", nullptr, {"g"}},
      {"clear_tools", [](lm::BaseLMInvoker& i) { i.clear_tools(); }, {}},
      {"set_tools none after clearing",
       [](lm::BaseLMInvoker& i) { i.set_tools(std::nullopt); },
       {}},
      {"set_tools after clearing",
       [](lm::BaseLMInvoker& i) { i.set_tools(tools_of({"h"})); },
       {"h"}},
  };
  return all;
}

std::vector<std::string> names_sent(const Family& family, const Json& body) {
  std::vector<std::string> names;
  if (!body.contains("tools")) return names;
  Json tools = body["tools"];
  if (tools.empty()) return names;
  for (const Json& entry : family.wire_functions(tools)) {
    names.push_back(family.tool_name(entry).get<std::string>());
  }
  return names;
}

qs::LMOutput call(lm::BaseLMInvoker& invoker, std::optional<Json> hyperparameters = std::nullopt) {
  lm::InvokeOptions options;
  options.hyperparameters = std::move(hyperparameters);
  return qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));
}

TEST(ToolsBetweenCalls, EveryChangeReachesTheNextCallsWire) {
  for (const Family& family : FAMILIES) {
    SCOPED_TRACE(family.name);
    std::vector<Json> bodies;
    ScriptedHttpServer server({}, {.fallback = [&](const ReceivedRequest& r) {
                                bodies.push_back(Json::parse(r.body));
                                return ScriptedResponse::json(
                                    200, qorv_testing::read_fixture(family.fixture));
                              }});
    auto invoker = family.make(server);
    current = &family;
    for (const Step& step : steps()) {
      SCOPED_TRACE(step.name);
      if (step.schema && !family.schema_with_tools) continue;
      if (step.change) step.change(*invoker);
      // What the invoker's configuration holds now is what goes out, byte for byte.
      const Json expected = step.hyperparameters ? (*step.hyperparameters)["tools"]
                            : invoker->_builtin_config.contains("tools")
                                ? family.wire(invoker->_builtin_config["tools"])
                                : Json();
      const std::size_t before = bodies.size();
      if (!step.schema) {
        call(*invoker, step.hyperparameters);
      } else {
        try {
          call(*invoker, step.hyperparameters);
        } catch (const std::exception&) {
        }
      }
      ASSERT_EQ(bodies.size(), before + 1);
      const Json& body = bodies.back();
      EXPECT_EQ(names_sent(family, body), step.sent);
      EXPECT_EQ(body.value("tools", Json()), expected);
    }
  }
}

// A copy's tools are its own, and so are the tools each one writes once.
TEST(ToolsBetweenCalls, ACopyAndItsSourceSendTheirOwnTools) {
  for (const Family& family : FAMILIES) {
    SCOPED_TRACE(family.name);
    std::vector<std::pair<std::string, Json>> bodies;
    ScriptedHttpServer server({}, {.fallback = [&](const ReceivedRequest& r) {
                                bodies.emplace_back(r.target, Json::parse(r.body));
                                return ScriptedResponse::json(
                                    200, qorv_testing::read_fixture(family.fixture));
                              }});
    auto source = family.make(server);
    call(*source);
    auto copy = source->copy();
    copy->set_tools(tools_of({"b"}));
    call(*copy);
    call(*source);
    source->set_tools(tools_of({"c"}));
    call(*copy);
    call(*source);
    std::vector<std::vector<std::string>> sent;
    for (const auto& [target, body] : bodies) {
      EXPECT_EQ(target, family.target);
      sent.push_back(names_sent(family, body));
    }
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"a"}, {"b"}, {"c"}}));
  }
}

// A tool text that is not UTF-8 is refused by every call, as before it was first written.
TEST(ToolsBetweenCalls, AToolTextThatIsNotUtf8IsRefusedByEveryCall) {
  for (const Family& family : FAMILIES) {
    SCOPED_TRACE(family.name);
    std::size_t requests = 0;
    ScriptedHttpServer server({}, {.fallback = [&](const ReceivedRequest&) {
                                ++requests;
                                return ScriptedResponse::json(
                                    200, qorv_testing::read_fixture(family.fixture));
                              }});
    auto invoker = family.make(server);
    call(*invoker);
    invoker->set_tools(std::vector<qs::LMTool>{
        qorv_core::Tool::from_function("bad", std::string("caf\xC3", 4), Json{{"type", "object"}},
                                       [](const Json&) { return Json("ok"); })});
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW(call(*invoker), qorv_core::ValueError);
    }
    invoker->set_tools(tools_of({"a"}));
    call(*invoker);
    EXPECT_EQ(requests, 2u);
  }
}

qorv_core::Tool weather(const char* days_type) {
  Json schema = {
      {"type", "object"},
      {"properties", {{"location", {{"type", "string"}}}, {"days", {{"type", days_type}}}}}};
  return qorv_core::Tool::from_function("get_current_weather", "Weather.", std::move(schema),
                                        [](const Json&) { return Json("ok"); });
}

// The tools field, changed by any road, reaches the next call: the chat output reads the
// tools' input schemas (a "days" typed integer turns the sent "3" into 3) and reads no tool
// call without tools, while the request sends what the built-in configuration holds.
TEST(ToolsBetweenCalls, EveryChangeOfTheToolsFieldReachesTheNextCall) {
  std::vector<Json> bodies;
  ScriptedHttpServer server(
      {}, {.fallback = [&](const ReceivedRequest& r) {
        bodies.push_back(Json::parse(r.body));
        return ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/tool_calls.json"));
      }});
  auto o = options_for<lm::OpenAIChatCompletionsLMInvokerOptions>(server);
  o.tools = std::vector<qs::LMTool>{weather("integer")};
  auto invoker = std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
  struct FieldStep {
    const char* name;
    std::function<void(lm::BaseLMInvoker&)> change;
    // The first tool call's "days"; null: the output has no tool call.
    Json days;
  };
  const std::vector<FieldStep> steps = {
      {"as made", nullptr, 3},
      {"assigned",
       [](lm::BaseLMInvoker& i) { i.tools = std::vector<qorv_core::Tool>{weather("string")}; },
       "3"},
      {"an element replaced in place",
       [](lm::BaseLMInvoker& i) { i.tools[0] = weather("integer"); }, 3},
      {"an element replaced through an iterator",
       [](lm::BaseLMInvoker& i) { *i.tools.begin() = weather("string"); }, "3"},
      {"a later tool of the same name added",
       [](lm::BaseLMInvoker& i) { i.tools.push_back(weather("integer")); }, 3},
      {"the later one erased", [](lm::BaseLMInvoker& i) { i.tools.erase(i.tools.begin() + 1); },
       "3"},
      {"assigned from a changed copy",
       [](lm::BaseLMInvoker& i) {
         auto kept = i.tools;
         kept[0] = weather("integer");
         i.tools = kept;
       },
       3},
      {"cleared", [](lm::BaseLMInvoker& i) { i.tools.clear(); }, nullptr},
      {"set_tools",
       [](lm::BaseLMInvoker& i) { i.set_tools(std::vector<qs::LMTool>{weather("string")}); }, "3"},
  };
  for (const FieldStep& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) step.change(*invoker);
    const Json sent = std::as_const(*invoker)._builtin_config.value("tools", Json());
    const std::size_t before = bodies.size();
    const qs::LMOutput output = call(*invoker);
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back().value("tools", Json()), sent);
    const auto calls = output.tool_calls();
    if (step.days.is_null()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].args["days"], step.days);
    }
  }
}

// Call A runs a tool loop whose first answer waits for the gate; meanwhile the tools change
// and call B runs; then A's later round goes out.
qorv_core::Task<void> overlapping_calls(std::shared_ptr<lm::BaseLMInvoker> invoker,
                                        std::shared_ptr<qorv_testing::Gate> gate,
                                        std::function<std::size_t()> received,
                                        std::vector<qs::LMTool> later) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<std::optional<std::exception_ptr>>();
  lm::InvokeOptions looped;
  looped.max_calls = 2;
  boost::asio::co_spawn(executor, invoker->invoke(std::string("Weather?"), std::move(looped)),
                        [done](std::exception_ptr e, const qs::LMOutput&) { *done = e; });
  boost::asio::steady_timer timer(executor);
  while (received() < 1) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  invoker->set_tools(std::move(later));
  [[maybe_unused]] qs::LMOutput other = co_await invoker->invoke(std::string("Hi"));
  gate->open();
  while (!done->has_value()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (**done) std::rethrow_exception(**done);
}

// Every round of a call sends the tools the call began with, though the field changed and
// another call sent the new ones in between.
TEST(ToolsBetweenCalls, ALaterRoundOfACallSendsTheToolsItBeganWith) {
  auto gate = std::make_shared<qorv_testing::Gate>();
  std::mutex mutex;
  std::vector<Json> bodies;
  ScriptedHttpServer server(
      {}, {.fallback = [&](const ReceivedRequest& r) {
        std::size_t n = 0;
        {
          std::lock_guard lock(mutex);
          bodies.push_back(Json::parse(r.body));
          n = bodies.size();
        }
        ScriptedResponse response = ScriptedResponse::json(
            200, qorv_testing::read_fixture(n == 1 ? "openai_chat_completions/tool_calls.json"
                                                   : "openai_chat_completions/text.json"));
        if (n == 1) response.writes.front().gate = gate;
        return response;
      }});
  auto o = options_for<lm::OpenAIChatCompletionsLMInvokerOptions>(server);
  o.tools = std::vector<qs::LMTool>{weather("integer")};
  auto invoker = std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
  const Json began = std::as_const(*invoker)._builtin_config.value("tools", Json());
  qorv_testing::run_loop(overlapping_calls(
      invoker, gate,
      [&] {
        std::lock_guard lock(mutex);
        return bodies.size();
      },
      std::vector<qs::LMTool>{weather("integer"), tool("b")}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].value("tools", Json()), began);
  EXPECT_EQ(names_sent(FAMILIES[0], bodies[1]),
            (std::vector<std::string>{"get_current_weather", "b"}));
  EXPECT_EQ(bodies[2].value("tools", Json()), began);
  // The later round: the question, the calls and their results.
  EXPECT_GT(bodies[2]["messages"].size(), bodies[0]["messages"].size());
}

// A call only reads the settings: their stamps stay, and so does what the first call made of
// them. The rounds of a tool loop are calls too.
TEST(ToolsBetweenCalls, CallsLeaveTheStampsOfTheToolsAndTheConfiguration) {
  for (const Family& family : FAMILIES) {
    SCOPED_TRACE(family.name);
    ScriptedHttpServer server({}, {.fallback = [&](const ReceivedRequest&) {
                                return ScriptedResponse::json(
                                    200, qorv_testing::read_fixture(family.fixture));
                              }});
    auto invoker = family.make(server);
    const std::uint64_t tools = invoker->tools.stamp();
    const std::uint64_t config = invoker->_builtin_config.stamp();
    call(*invoker);
    call(*invoker, Json{{"temperature", 0.5}});
    EXPECT_EQ(invoker->tools.stamp(), tools);
    EXPECT_EQ(invoker->_builtin_config.stamp(), config);
  }
  std::size_t requests = 0;
  ScriptedHttpServer server(
      {}, {.fallback = [&](const ReceivedRequest&) {
        return ScriptedResponse::json(
            200,
            qorv_testing::read_fixture(++requests == 1 ? "openai_chat_completions/tool_calls.json"
                                                       : "openai_chat_completions/text.json"));
      }});
  auto o = options_for<lm::OpenAIChatCompletionsLMInvokerOptions>(server);
  o.tools = std::vector<qs::LMTool>{weather("integer")};
  auto invoker = std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
  const std::uint64_t tools = invoker->tools.stamp();
  const std::uint64_t config = invoker->_builtin_config.stamp();
  lm::InvokeOptions options;
  options.max_calls = 3;
  qorv_testing::run_loop(invoker->invoke(std::string("Weather?"), std::move(options)));
  EXPECT_EQ(requests, 2u);
  EXPECT_EQ(invoker->tools.stamp(), tools);
  EXPECT_EQ(invoker->_builtin_config.stamp(), config);
}

// An invoker that adjusts its input keeps doing so: the written-once tools do not bypass an
// override of the input processing.
class TaggingInvoker : public lm::OpenAIChatCompletionsLMInvoker {
 public:
  using OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker;
  std::pair<std::vector<qs::Message>, Json> _process_input(
      const qs::LMInput& input, const std::optional<Json>& config) const override {
    auto prepared = OpenAIChatCompletionsLMInvoker::_process_input(input, config);
    prepared.second["temperature"] = 0.25;
    ++runs;
    return prepared;
  }
  mutable int runs = 0;
};

TEST(ToolsBetweenCalls, AnOverrideOfTheInputProcessingStillRuns) {
  std::vector<Json> bodies;
  ScriptedHttpServer server({}, {.fallback = [&](const ReceivedRequest& r) {
                              bodies.push_back(Json::parse(r.body));
                              return ScriptedResponse::json(
                                  200,
                                  qorv_testing::read_fixture("openai_chat_completions/text.json"));
                            }});
  auto invoker = std::make_shared<TaggingInvoker>(
      options_for<lm::OpenAIChatCompletionsLMInvokerOptions>(server));
  call(*invoker);
  invoker->set_tools(tools_of({"a", "b"}));
  call(*invoker);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(invoker->runs, 2);
  for (const Json& body : bodies) EXPECT_EQ(body.value("temperature", Json()), Json(0.25));
  EXPECT_EQ(names_sent(FAMILIES[0], bodies[0]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names_sent(FAMILIES[0], bodies[1]), (std::vector<std::string>{"a", "b"}));
  // Called directly, the processing hands on the configuration as a plain tree.
  auto [messages, config] = invoker->_process_input(std::string("Hi"), std::nullopt);
  EXPECT_TRUE(config["tools"].is_array());
}

}  // namespace
}  // namespace tools_between_calls_test
