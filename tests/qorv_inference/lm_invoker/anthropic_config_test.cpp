#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace anthropic_config_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::AnthropicLMInvoker;
using qorv_inference::lm_invoker::AnthropicLMInvokerOptions;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* MODEL = "claude-sonnet-4-6";
const std::string FILES = R"("files-api-2025-04-14")";
const std::string INCOMPATIBLE =
    "The `response_schema` parameter is not compatible with `tools` or `thinking`.";

qorv_core::Tool tool_named(const std::string& name) {
  return qorv_core::Tool::from_function(name, "Does " + name + ".",
                                        Json{{"type", "object"}, {"properties", Json::object()}},
                                        [](const Json&) { return Json("ok"); });
}

qorv_inference::schema::NativeTool skill(const std::string& id,
                                         const std::string& type = "custom") {
  return qorv_inference::schema::NativeTool::skill(std::nullopt, {.skill_id = id, .type_ = type});
}

qorv_inference::schema::ResponseSchema answer_schema() {
  return qorv_inference::schema::ResponseSchema(Json::parse(
      R"({"title":"Answer","type":"object","properties":{"value":{"type":"integer"}}})"));
}

qorv_inference::schema::ThinkingConfig thinking_of(Json kwargs,
                                                   std::optional<std::string> effort = std::nullopt,
                                                   bool enabled = true) {
  qorv_inference::schema::ThinkingConfig t;
  t.enabled = enabled;
  t.effort = std::move(effort);
  t.kwargs = std::move(kwargs);
  return t;
}

// No base URL of a live server: a request would fail, which the warning would show.
std::unique_ptr<AnthropicLMInvoker> build(std::function<void(AnthropicLMInvokerOptions&)> set) {
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.api_key = qorv_core::Secret("sk-ant-test");
  o.model_kwargs = Json{{"base_url", "http://127.0.0.1:9"}};
  if (set) set(o);
  return std::make_unique<AnthropicLMInvoker>(std::move(o));
}

TEST(AnthropicRequestConfig, BuiltinConfigurationTable) {
  struct Case {
    const char* name;
    std::function<void(AnthropicLMInvokerOptions&)> set;
    std::string config;
  };
  const std::string CODE = R"({"type":"code_execution_20250825","name":"code_execution"})";
  const std::vector<Case> cases = {
      {"nothing", nullptr, "{\"betas\":[" + FILES + "]}"},
      {"web search",
       [](auto& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             qorv_inference::schema::NativeTool::web_search()};
       },
       R"({"tools":[{"type":"web_search_20260209","name":"web_search","allowed_callers":["direct"]}],"betas":[)" +
           FILES + "]}"},
      {"code interpreter",
       [](auto& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             qorv_inference::schema::NativeTool::code_interpreter()};
       },
       R"({"tools":[)" + CODE + R"(],"betas":[)" + FILES + R"(,"code-execution-2025-08-25"]})"},
      {"skill",
       [](auto& o) { o.tools = std::vector<qorv_inference::schema::LMTool>{skill("skill_01")}; },
       R"({"container":{"skills":[{"type":"custom","skill_id":"skill_01","version":"latest"}]},"tools":[)" +
           CODE + R"(],"betas":[)" + FILES +
           R"(,"skills-2025-10-02","code-execution-2025-08-25"]})"},
      {"functions before native tools",
       [](auto& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             qorv_inference::schema::NativeTool::code_interpreter(), tool_named("a"),
             std::string("web_search"), tool_named("b")};
       },
       R"({"tools":[{"name":"a","description":"Does a.","input_schema":{"type":"object","properties":{}}},)"
       R"({"name":"b","description":"Does b.","input_schema":{"type":"object","properties":{}}},)" +
           CODE +
           R"(,{"type":"web_search_20260209","name":"web_search","allowed_callers":["direct"]}],"betas":[)" +
           FILES + R"(,"code-execution-2025-08-25"]})"},
      {"response schema", [](auto& o) { o.response_schema = answer_schema(); },
       R"({"tools":[{"name":"Answer","description":"Answer","input_schema":{"title":"Answer","type":"object","properties":{"value":{"type":"integer"}}}}],)"
       R"("tool_choice":{"type":"tool","name":"Answer"},"betas":[)" +
           FILES + "]}"},
      {"schema with thinking switched off",
       [](auto& o) {
         o.response_schema = answer_schema();
         o.thinking = thinking_of(Json::object(), "high", false);
       },
       R"({"tools":[{"name":"Answer","description":"Answer","input_schema":{"title":"Answer","type":"object","properties":{"value":{"type":"integer"}}}}],)"
       R"("tool_choice":{"type":"tool","name":"Answer"},"betas":[)" +
           FILES + "]}"},
      {"enabled thinking takes the budget default",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "enabled"}});
       },
       R"({"thinking":{"type":"enabled","budget_tokens":1024},"betas":[)" + FILES + "]}"},
      {"adaptive thinking keeps the caller's display and extras",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "adaptive"}, {"display", "omitted"}, {"x", 1}});
       },
       R"({"thinking":{"type":"adaptive","display":"omitted","x":1},"betas":[)" + FILES + "]}"},
      {"adaptive thinking takes the display default",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "adaptive"}});
       },
       R"({"thinking":{"type":"adaptive","display":"summarized"},"betas":[)" + FILES + "]}"},
      {"another type is left alone",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "disabled"}});
       },
       R"({"thinking":{"type":"disabled"},"betas":[)" + FILES + "]}"},
      {"effort with thinking",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "enabled"}, {"budget_tokens", 4000}}, "medium");
       },
       R"({"thinking":{"type":"enabled","budget_tokens":4000},"output_config":{"effort":"medium"},"betas":[)" +
           FILES + "]}"},
      {"effort without thinking",
       [](auto& o) { o.thinking = thinking_of(Json::object(), "medium", false); },
       "{\"betas\":[" + FILES + "]}"},
  };
  qorv_core::LogCapture capture;
  for (const auto& c : cases) {
    auto invoker = build(c.set);
    EXPECT_EQ(invoker->_builtin_config.dump(), c.config) << c.name;
  }
  EXPECT_FALSE(capture.contains("Failed to check model adaptive thinking support"));
}

TEST(AnthropicRequestConfig, SkillGainsOneCodeInterpreterThatStays) {
  auto invoker =
      build([](auto& o) { o.tools = std::vector<qorv_inference::schema::LMTool>{skill("s1")}; });
  ASSERT_EQ(invoker->native_tools.size(), 2u);
  EXPECT_EQ(invoker->native_tools[1].type,
            qorv_inference::schema::NativeToolType::CODE_INTERPRETER);
  const Json first = invoker->_builtin_config;
  invoker->_build_config();
  EXPECT_EQ(invoker->native_tools.size(), 2u);
  EXPECT_EQ(invoker->_builtin_config, first);
  invoker->set_tools(std::vector<qorv_inference::schema::LMTool>{
      skill("s1"), qorv_inference::schema::NativeTool::code_interpreter()});
  EXPECT_EQ(invoker->native_tools.size(), 2u);
}

TEST(AnthropicRequestConfig, ConstructionErrors) {
  struct Case {
    const char* name;
    std::function<void(AnthropicLMInvokerOptions&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"schema with a function tool",
       [](auto& o) {
         o.response_schema = answer_schema();
         o.tools = std::vector<qorv_inference::schema::LMTool>{tool_named("a")};
       },
       INCOMPATIBLE},
      {"schema with a native tool",
       [](auto& o) {
         o.response_schema = answer_schema();
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             qorv_inference::schema::NativeTool::web_search()};
       },
       INCOMPATIBLE},
      {"schema with thinking",
       [](auto& o) {
         o.response_schema = answer_schema();
         o.thinking = true;
       },
       INCOMPATIBLE},
      {"budget below the least",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "enabled"}, {"budget_tokens", 1023}});
       },
       "The thinking `budget_tokens` must be greater than or equal to 1024."},
      {"budget of text",
       [](auto& o) {
         o.thinking = thinking_of(Json{{"type", "enabled"}, {"budget_tokens", "2k"}});
       },
       "The thinking `budget_tokens` must be greater than or equal to 1024."},
      {"skill of an unknown type",
       [](auto& o) { o.tools = std::vector<qorv_inference::schema::LMTool>{skill("s", "public")}; },
       "Invalid skill type 'public'. Must be one of: ['anthropic', 'custom']. Use 'anthropic' for "
       "Anthropic-published skills or 'custom' for your own deployed skills."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qorv_testing::error_of([&] { build(c.set); }), c.message) << c.name;
  }
  // Exactly the least budget is accepted.
  auto invoker = build([](auto& o) {
    o.thinking = thinking_of(Json{{"type", "enabled"}, {"budget_tokens", 1024}});
  });
  EXPECT_EQ(invoker->_builtin_config["thinking"]["budget_tokens"], 1024);
}

// ---- adaptive detection ----

struct AdaptiveCase {
  const char* name;
  ScriptedResponse response;
  const char* thinking;
  bool warned;
  const char* warning = nullptr;  // the whole text, where it is ours
};

TEST(AnthropicAdaptiveThinking, DetectedOnceThroughTheModelRecord) {
  const std::vector<AdaptiveCase> cases = {
      {"supported",
       ScriptedResponse::json(
           200,
           R"({"id":"m","capabilities":{"thinking":{"types":{"adaptive":{"supported":true}}}}})"),
       R"({"type":"adaptive","display":"summarized"})", false},
      {"not supported",
       ScriptedResponse::json(
           200,
           R"({"id":"m","capabilities":{"thinking":{"types":{"adaptive":{"supported":false}}}}})"),
       R"({"type":"enabled","budget_tokens":1024})", false},
      {"record without capabilities", ScriptedResponse::json(200, R"({"id":"m"})"),
       R"({"type":"enabled","budget_tokens":1024})", true,
       "Failed to check model adaptive thinking support: The model record has no "
       "`capabilities`."},
      {"record whose thinking types lack adaptive",
       ScriptedResponse::json(200, R"({"id":"m","capabilities":{"thinking":{"types":{}}}})"),
       R"({"type":"enabled","budget_tokens":1024})", true,
       "Failed to check model adaptive thinking support: The model record has no "
       "`capabilities.thinking.types.adaptive`."},
      {"record whose thinking is not a mapping",
       ScriptedResponse::json(200, R"({"id":"m","capabilities":{"thinking":null}})"),
       R"({"type":"enabled","budget_tokens":1024})", true,
       "Failed to check model adaptive thinking support: The model record has no "
       "`capabilities.thinking.types`."},
      {"provider failure",
       ScriptedResponse::json(500,
                              R"({"type":"error","error":{"type":"api_error","message":"boom"}})"),
       R"({"type":"enabled","budget_tokens":1024})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({
        {.method = "GET",
         .target = "/v1/models/claude-sonnet-4-6",
         .check =
             [](const ReceivedRequest& r) {
               EXPECT_EQ(r.headers.get("x-api-key").value_or(""), "sk-ant-test");
               EXPECT_EQ(r.headers.get("anthropic-version").value_or(""), "2023-06-01");
             },
         .response = c.response},
    });
    qorv_core::LogCapture capture;
    auto invoker = build([&](auto& o) {
      o.model_kwargs = Json{{"base_url", server.url("")}};
      o.thinking = true;
    });
    EXPECT_EQ(invoker->_builtin_config["thinking"].dump(), c.thinking);
    EXPECT_EQ(invoker->thinking.kwargs.dump(), c.thinking);
    const auto warnings = capture.texts("AnthropicLMInvoker", qorv_core::LogLevel::WARNING);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], StartsWith("Failed to check model adaptive thinking support: "));
      if (c.warning) {
        EXPECT_EQ(warnings[0], c.warning);
      }
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // The type is now known: rebuilding asks nothing more (the script has no second answer).
    invoker->set_tools(std::vector<qorv_inference::schema::LMTool>{
        qorv_inference::schema::NativeTool::web_search()});
    EXPECT_EQ(invoker->_builtin_config["thinking"].dump(), c.thinking);
    server.verify();
  }
}

TEST(AnthropicAdaptiveThinking, ConstructionInsideARunningLoopStillAsks) {
  ScriptedHttpServer server({
      {.method = "GET",
       .target = "/v1/models/claude-sonnet-4-6",
       .response = ScriptedResponse::json(
           200, R"({"capabilities":{"thinking":{"types":{"adaptive":{"supported":true}}}}})")},
  });
  qorv_core::LogCapture capture;
  std::string thinking = qorv_testing::run_loop([&]() -> Task<std::string> {
    auto invoker = build([&](auto& o) {
      o.model_kwargs = Json{{"base_url", server.url("")}};
      o.thinking = true;
    });
    co_return invoker->_builtin_config["thinking"].dump();
  }());
  EXPECT_EQ(thinking, R"({"type":"adaptive","display":"summarized"})");
  EXPECT_FALSE(capture.contains("Failed to check"));
  server.verify();
}

// ---- a failed rebuild leaves the invoker as it was ----

TEST(AnthropicRequestConfig, FailedSetResponseSchemaRestoresSchemaAndConfiguration) {
  auto invoker = build(
      [](auto& o) { o.tools = std::vector<qorv_inference::schema::LMTool>{tool_named("a")}; });
  const Json before = invoker->_builtin_config;
  EXPECT_EQ(qorv_testing::error_of([&] { invoker->set_response_schema(answer_schema()); }),
            INCOMPATIBLE);
  EXPECT_FALSE(invoker->response_schema.has_value());
  EXPECT_EQ(invoker->_builtin_config, before);
  // A schema without a title fails at its tool; the previous schema stays too.
  auto with_schema = build([](auto& o) { o.response_schema = answer_schema(); });
  const Json schema_config = with_schema->_builtin_config;
  EXPECT_THROW(with_schema->set_response_schema(
                   qorv_inference::schema::ResponseSchema(Json{{"type", "object"}})),
               qorv_core::KeyError);
  ASSERT_TRUE(with_schema->response_schema.has_value());
  EXPECT_EQ(std::get<Json>(*with_schema->response_schema)["title"], "Answer");
  EXPECT_EQ(with_schema->_builtin_config, schema_config);
}

TEST(AnthropicRequestConfig, FailedSetToolsRestoresToolsThinkingAndConfiguration) {
  struct Case {
    const char* name;
    std::function<void(AnthropicLMInvokerOptions&)> set;
    std::vector<qorv_inference::schema::LMTool> new_tools;
  };
  const std::vector<Case> cases = {
      {"tools beside a schema",
       [](auto& o) { o.response_schema = answer_schema(); },
       {tool_named("a")}},
      {"a bad skill after a good one",
       [](auto& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{skill("s1")};
         o.thinking = thinking_of(Json{{"type", "enabled"}});
       },
       {skill("s2"), skill(" ", "anthropic")}},
  };
  for (const auto& c : cases) {
    auto invoker = build(c.set);
    const Json config = invoker->_builtin_config;
    const Json thinking = invoker->thinking.kwargs;
    const auto native = invoker->native_tools;
    const auto tools = invoker->tools;
    EXPECT_THROW(invoker->set_tools(c.new_tools), qorv_core::ValueError) << c.name;
    EXPECT_EQ(invoker->_builtin_config, config) << c.name;
    EXPECT_EQ(invoker->thinking.kwargs, thinking) << c.name;
    EXPECT_EQ(invoker->native_tools, native) << c.name;
    EXPECT_EQ(invoker->tools.size(), tools.size()) << c.name;
    EXPECT_EQ(invoker->_find_tool("a"), nullptr) << c.name;
  }
}

}  // namespace anthropic_config_test
