// Construction, settings, tools, response schema and the formatting contract of the base
// invoker, through the scripted provider.
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"
#include "tests/testing/scripted_run.hpp"

namespace base_lm_invoker_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::BaseLMInvokerOptions;
using qorv_inference::schema::ModelId;
using qorv_inference::schema::ModelProvider;
using qorv_inference::schema::NativeToolType;
using qorv_testing::ScriptedLMInvoker;
using qorv_testing::ScriptedSettings;

// Gives the id "openai/gpt-test", which the identity and refusal tests spell out in their expected
// texts; a change here must be made there too.
ModelId test_model() {
  ModelId id;
  id.provider = ModelProvider::OPENAI;
  id.name = "gpt-test";
  return id;
}

// Works on its own copy and overwrites the model id, so a test sets only the option it is about
// and its own options stay unchanged.
BaseLMInvokerOptions with_model(BaseLMInvokerOptions options = {}) {
  options.model_id = test_model();
  return options;
}

// Turns a throw into its message, so refusals can be compared as text. When nothing is thrown the
// result is "<no error>", which makes a missing refusal readable in the failed comparison.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Tools made here differ only in name, which is what the order, lookup and duplicate checks need.
qorv_core::Tool echo_tool(std::string name) {
  return qorv_core::Tool::from_function(std::move(name), "Echoes.", Json{{"type", "object"}},
                                        [](const Json& a) { return a; });
}

// Pins what an invoker holds when only the model is given. Other tests lean on these values, such
// as the single configuration build and the logger named after the class, by which the log
// captures select their records.
TEST(BaseLMInvokerConstruction, MinimalInvokerHasTheDocumentedDefaults) {
  auto inv = ScriptedLMInvoker::make(with_model());
  EXPECT_EQ(inv->default_config, Json::object());
  EXPECT_TRUE(inv->tools.empty());
  EXPECT_TRUE(inv->native_tools.empty());
  EXPECT_TRUE(inv->_tool_dict.empty());
  EXPECT_TRUE(inv->input_transformers.empty());
  EXPECT_TRUE(inv->output_transformers.empty());
  EXPECT_FALSE(inv->response_schema.has_value());
  EXPECT_FALSE(inv->content_policy.has_value());
  EXPECT_FALSE(inv->output_analytics.has_value());
  EXPECT_FALSE(inv->thinking.enabled);
  ASSERT_NE(inv->client_config, nullptr);
  EXPECT_EQ(inv->client_config->lifecycle(), qorv_inference::schema::ClientLifecycle::EPHEMERAL);
  // No client and no manager go with the ephemeral lifecycle: nothing is held between calls.
  EXPECT_EQ(inv->client_config->http_client(), nullptr);
  EXPECT_EQ(inv->client_config->manager(), nullptr);
  EXPECT_EQ(inv->retry_config().max_retries, 0);
  EXPECT_EQ(inv->retry_config().timeout, 30.0);
  // The caller gave no translator, so this one is the invoker's own.
  EXPECT_EQ(inv->retry_config().error_translators.size(), 1u);
  // Construction builds the configuration once; the tool and schema tests count their rebuilds
  // from there.
  EXPECT_EQ(inv->build_config_calls, 1);
  EXPECT_EQ(inv->model_id(), "openai/gpt-test");
  EXPECT_EQ(inv->model_provider(), "openai");
  EXPECT_EQ(inv->model_name(), "gpt-test");
  EXPECT_EQ(inv->_logger().name(), "ScriptedLMInvoker");
}

// Two invokers made from the same settings must not share the defaults: setting the temperature to
// 1.0 on one leaves 0.5 on the other.
TEST(BaseLMInvokerConstruction, DefaultHyperparametersAndClassDefaults) {
  ScriptedSettings settings;
  settings.default_config = Json{{"temperature", 0.5}};
  auto a = ScriptedLMInvoker::make(with_model(), settings);
  auto b = ScriptedLMInvoker::make(with_model(), settings);
  a->default_config["temperature"] = 1.0;
  EXPECT_EQ(b->default_config, Json({{"temperature", 0.5}}));

  BaseLMInvokerOptions empty;
  // An empty mapping still counts as given, so it replaces the class defaults instead of falling
  // back to them.
  empty.default_hyperparameters = Json::object();
  auto c = ScriptedLMInvoker::make(with_model(empty), settings);
  EXPECT_EQ(c->default_config, Json::object());
}

// The invoker adds its translator to a copy of the config. The caller's list stays at 1 while the
// invoker's has 2, so one config can serve several invokers without collecting their translators.
TEST(BaseLMInvokerConstruction, RetryConfigIsTheInvokersOwnCopy) {
  qorv_core::RetryConfig caller;
  caller.max_retries = 2;
  caller.error_translators.push_back([](std::exception_ptr e) { return e; });
  BaseLMInvokerOptions options;
  options.retry_config = caller;
  auto inv = ScriptedLMInvoker::make(with_model(options));
  EXPECT_EQ(caller.error_translators.size(), 1u);
  EXPECT_EQ(inv->retry_config().error_translators.size(), 2u);
  EXPECT_EQ(inv->retry_config().max_retries, 2);

  // The option also takes plain JSON, here with a timeout of 5 seconds in place of the default 30.
  BaseLMInvokerOptions mapping;
  mapping.retry_config = Json{{"timeout", 5.0}};
  EXPECT_EQ(ScriptedLMInvoker::make(with_model(mapping))->retry_config().timeout, 5.0);
}

// Compares the whole list of warnings per case, so the wording, the number and the order are all
// fixed. What triggers a warning is that the option was given, not its value: false and an empty
// mapping warn as well.
TEST(BaseLMInvokerConstruction, WarningsAndTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(BaseLMInvokerOptions&)> set;
    std::vector<std::string> warnings;
  };
  const std::string analytics =
      "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM "
      "invocation output metadata is always included.";
  const std::string client =
      "client_config is not supported by 'ScriptedLMInvoker'. Ignoring client_config.";
  const std::vector<Case> cases = {
      {"nothing given", [](auto&) {}, {}},
      {"output_analytics false", [](auto& o) { o.output_analytics = false; }, {analytics}},
      {"client_config empty mapping", [](auto& o) { o.client_config = Json::object(); }, {client}},
      {"both",
       [](auto& o) {
         // The order in which options are set here has no bearing on the log: the constructor
         // decides that client_config is reported before output_analytics.
         o.client_config = Json::object();
         o.output_analytics = true;
       },
       {client, analytics}},
  };
  for (const auto& c : cases) {
    // Created anew in each round, so the warnings of one case do not count towards the next.
    qorv_core::LogCapture capture;
    BaseLMInvokerOptions options;
    c.set(options);
    auto inv = ScriptedLMInvoker::make(with_model(options));
    EXPECT_EQ(capture.texts("ScriptedLMInvoker", qorv_core::LogLevel::WARNING), c.warnings)
        << c.name;
    // The deprecated value is not kept, even when the caller passed true.
    EXPECT_FALSE(inv->output_analytics.has_value());
  }
}

// Two options that would warn are combined with an invalid schema. The empty log shows that the
// schema is checked first, so a failed construction leaves no messages about settings that never
// took effect.
TEST(BaseLMInvokerConstruction, InvalidSchemaFailsBeforeAnyWarning) {
  qorv_core::LogCapture capture;
  BaseLMInvokerOptions options;
  options.response_schema = Json::array();
  options.output_analytics = true;
  options.client_config = Json::object();
  EXPECT_EQ(message_of([&] { ScriptedLMInvoker::make(with_model(options)); }),
            "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class.");
  EXPECT_TRUE(capture.records("ScriptedLMInvoker").empty());
}

// A mapping switches thinking on even when it is empty, and a JSON null is refused like any other
// wrong type instead of being read as "not given".
TEST(BaseLMInvokerConstruction, ThinkingForms) {
  struct Case {
    const char* name;
    qorv_inference::lm_invoker::ThinkingArg thinking;
    bool enabled;
    // Empty when construction must succeed, and then enabled is compared; otherwise only the
    // message counts and enabled is ignored.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"true", true, true, ""},
      {"false", false, false, ""},
      {"empty mapping", Json::object(), true, ""},
      {"mapping with effort", Json{{"effort", "high"}}, true, ""},
      {"number", Json(3), false, "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]."},
      {"null", Json(nullptr), false,
       "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]."},
  };
  for (const auto& c : cases) {
    BaseLMInvokerOptions options;
    options.thinking = c.thinking;
    if (c.error.empty()) {
      auto inv = ScriptedLMInvoker::make(with_model(options));
      EXPECT_EQ(inv->thinking.enabled, c.enabled) << c.name;
    } else {
      EXPECT_EQ(message_of([&] { ScriptedLMInvoker::make(with_model(options)); }), c.error)
          << c.name;
    }
  }
  // An unknown key must not be dropped silently. Only the throw is checked, not its type or text.
  BaseLMInvokerOptions unknown;
  unknown.thinking = Json{{"colour", "blue"}};
  EXPECT_THROW(ScriptedLMInvoker::make(with_model(unknown)), std::exception);

  // The invoker's record is its own.
  qorv_inference::schema::ThinkingConfig shared;
  // The config is changed after construction, from 1 to 2. The invoker must still hold 1, which
  // shows that it does not share the caller's record.
  shared.kwargs = Json{{"budget", 1}};
  BaseLMInvokerOptions record;
  record.thinking = shared;
  auto inv = ScriptedLMInvoker::make(with_model(record));
  shared.kwargs["budget"] = 2;
  EXPECT_EQ(inv->thinking.kwargs, Json({{"budget", 1}}));
}

// The old single option and a filled list exclude each other, for inputs and for outputs alike.
// The last part shows the limit of that rule: an empty list beside the single option is no
// conflict, and the single transformer is taken up with a deprecation warning.
TEST(BaseLMInvokerConstruction, DeprecatedSingleTransformers) {
  {
    BaseLMInvokerOptions options;
    options.input_transformers =
        std::vector<qorv_inference::input_transformer::InputTransformer>{"identity"};
    options.input_transformer = qorv_inference::input_transformer::InputTransformer("identity");
    EXPECT_EQ(message_of([&] { ScriptedLMInvoker::make(with_model(options)); }),
              "The `input_transformers` parameter cannot be used together with the deprecated "
              "`input_transformer` parameter. Please remove the `input_transformer` parameter.");
  }
  {
    BaseLMInvokerOptions options;
    options.output_transformers =
        std::vector<qorv_inference::output_transformer::OutputTransformer>{"identity"};
    options.output_transformer = qorv_inference::output_transformer::OutputTransformer("identity");
    EXPECT_EQ(message_of([&] { ScriptedLMInvoker::make(with_model(options)); }),
              "The `output_transformers` parameter cannot be used together with the deprecated "
              "`output_transformer` parameter. Please remove the `output_transformer` parameter.");
  }
  qorv_core::LogCapture capture;
  BaseLMInvokerOptions options;
  options.input_transformers = std::vector<qorv_inference::input_transformer::InputTransformer>{};
  options.input_transformer = qorv_inference::input_transformer::InputTransformer("identity");
  options.output_transformer = qorv_inference::output_transformer::OutputTransformer("");
  auto inv = ScriptedLMInvoker::make(with_model(options));
  // The single transformer has become the one entry of the list.
  EXPECT_EQ(inv->input_transformers.size(), 1u);
  EXPECT_TRUE(inv->output_transformers.empty());
  EXPECT_EQ(capture.texts("ScriptedLMInvoker", qorv_core::LogLevel::WARNING),
            std::vector<std::string>{
                "The `input_transformer` parameter is deprecated and will be removed in v0.7. "
                "Please use the `input_transformers` parameter instead."});
}

// As with the other mappings, an empty policy counts as a policy, while leaving the option out
// gives none.
TEST(BaseLMInvokerConstruction, ContentPolicyForms) {
  EXPECT_FALSE(ScriptedLMInvoker::make(with_model())->content_policy.has_value());
  BaseLMInvokerOptions options;
  options.content_policy = Json::object();
  EXPECT_TRUE(ScriptedLMInvoker::make(with_model(options))->content_policy.has_value());
}

// ---- tools ----

TEST(BaseLMInvokerTools, SplitKeepsOrderAndRefusesUnsupportedNativeTools) {
  // Mixes ordinary and native tools, the latter once as a bare name and once as a mapping. Each
  // kind goes to its own list and keeps the order in which it was given: a, b and web_search,
  // code_interpreter.
  ScriptedSettings settings;
  settings.supported_native_tools = {NativeToolType::WEB_SEARCH, NativeToolType::CODE_INTERPRETER};
  auto inv = ScriptedLMInvoker::make(with_model(), settings);
  // The type entry picks the native tool and the other keys become its kwargs, so two entries go
  // in and kwargs holds only the container.
  const Json mapping = {{"type", "code_interpreter"}, {"container", "auto"}};
  inv->set_tools(std::vector<qorv_inference::schema::LMTool>{
      echo_tool("a"), std::string("web_search"), echo_tool("b"), mapping});
  ASSERT_EQ(inv->tools.size(), 2u);
  EXPECT_EQ(inv->tools[0].name(), "a");
  EXPECT_EQ(inv->tools[1].name(), "b");
  ASSERT_EQ(inv->native_tools.size(), 2u);
  EXPECT_EQ(inv->native_tools[0].type, NativeToolType::WEB_SEARCH);
  EXPECT_EQ(inv->native_tools[0].kwargs, Json::object());
  EXPECT_EQ(inv->native_tools[1].kwargs, Json({{"container", "auto"}}));
  EXPECT_EQ(mapping.size(), 2u);  // the caller's mapping keeps its type
  EXPECT_TRUE(inv->_has_native_tool(NativeToolType::WEB_SEARCH));
  EXPECT_FALSE(inv->_has_native_tool(NativeToolType::IMAGE_GENERATION));
  // One build from construction and one from set_tools: changing the tools has to refresh the
  // configuration derived from them.
  EXPECT_EQ(inv->build_config_calls, 2);

  // The base class supports no native tool at all.
  auto base = ScriptedLMInvoker::make(with_model());
  // The ordinary tool comes before the refused one, so it is already in the list when the error is
  // thrown. That is why one tool remains while the lookup is still empty.
  EXPECT_EQ(message_of([&] {
              base->set_tools(std::vector<qorv_inference::schema::LMTool>{
                  echo_tool("kept"), std::string("web_search")});
            }),
            "Unsupported native tool type: 'web_search'.");
  // Lists were emptied first; the lookup and the built configuration stay as they were.
  EXPECT_EQ(base->tools.size(), 1u);
  EXPECT_TRUE(base->_tool_dict.empty());
  EXPECT_EQ(base->build_config_calls, 1);
}

// The list keeps duplicates but the lookup is keyed by name, so "same", "x" and "same" give 3
// tools and 2 lookup entries.
TEST(BaseLMInvokerTools, ClearingFormsAndDuplicateNames) {
  auto inv = ScriptedLMInvoker::make(with_model());
  inv->set_tools(std::vector<qorv_inference::schema::LMTool>{echo_tool("same"), echo_tool("x"),
                                                             echo_tool("same")});
  EXPECT_EQ(inv->tools.size(), 3u);
  EXPECT_EQ(inv->_tool_dict.size(), 2u);
  // No value, an empty list and clear_tools must all end in the same state. Each round first sets
  // a tool, so there is something to clear, and the lookup is checked as well as the list.
  for (int form = 0; form < 3; ++form) {
    inv->set_tools(std::vector<qorv_inference::schema::LMTool>{echo_tool("t")});
    if (form == 0) inv->set_tools(std::nullopt);
    if (form == 1) inv->set_tools(std::vector<qorv_inference::schema::LMTool>{});
    if (form == 2) inv->clear_tools();
    EXPECT_TRUE(inv->tools.empty());
    EXPECT_TRUE(inv->_tool_dict.empty());
  }
}

// ---- response schema ----

TEST(BaseLMInvokerResponseSchema, ValidationForms) {
  auto inv = ScriptedLMInvoker::make(with_model());
  // Taken as a baseline. Setting a mapping, setting a record type and clearing each rebuild the
  // configuration, hence builds + 3 further down.
  const int builds = inv->build_config_calls;
  inv->set_response_schema(Json{{"type", "object"}});
  EXPECT_TRUE(inv->response_schema.has_value());
  inv->set_response_schema(
      qorv_inference::schema::RecordType{"Answer", Json{{"title", "Answer"}}, nullptr});
  inv->clear_response_schema();
  EXPECT_FALSE(inv->response_schema.has_value());
  EXPECT_EQ(inv->build_config_calls, builds + 3);

  // An array, a string and a number are not schemas by their very shape, so they get the fixed
  // message and never reach the schema validator.
  for (const Json& bad : {Json::array(), Json("text"), Json(3)}) {
    EXPECT_EQ(
        message_of([&] { inv->set_response_schema(qorv_inference::schema::ResponseSchema(bad)); }),
        "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class.");
  }
  // A mapping the Draft 2020-12 meta-schema refuses: the validator's own message.
  const std::string invalid = message_of([&] {
    // This is a mapping, so it passes the check of shape, but 5 is no legal value for "type" and
    // the validator refuses it.
    inv->set_response_schema(qorv_inference::schema::ResponseSchema(Json{{"type", 5}}));
  });
  EXPECT_THAT(invalid, testing::StartsWith("Invalid response schema: "));
  // Looks for some text after the prefix without tying the test to the validator's wording.
  EXPECT_GT(invalid.size(), std::string("Invalid response schema: ").size());
  // The validator's error is the cause.
  try {
    inv->set_response_schema(qorv_inference::schema::ResponseSchema(Json{{"type", 5}}));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    // rethrow_if_nested throws the cause if there is one and otherwise returns, so the failure
    // below it is reached only when no cause was attached.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const qorv_core::Exception& cause) {
      EXPECT_EQ(cause.class_name(), "SchemaError");
      EXPECT_EQ("Invalid response schema: " + cause.message(), invalid);
    }
  }
  // The refused schemas left no trace: none is set, and the build count is still the one from the
  // three accepted changes.
  EXPECT_FALSE(inv->response_schema.has_value());
  EXPECT_EQ(inv->build_config_calls, builds + 3);
}

// ---- formatting contract and schema operations ----

TEST(BaseLMInvokerFormatting, DefaultHooksRefuseEveryKind) {
  // A provider that overrides no parsing hook must refuse content by name rather than drop it.
  // Each pair holds one kind of content and the exact message its default hook gives.
  auto inv = ScriptedLMInvoker::make(with_model());
  using qorv_inference::schema::MessageContent;
  auto uploaded =
      std::make_shared<qorv_inference::schema::attachment::UploadedAttachment>("file-1", "openai");
  const std::vector<std::pair<MessageContent, std::string>> cases = {
      {MessageContent(qorv_inference::schema::AttachmentPtr(uploaded)),
       "`Attachment` is not supported."},
      {MessageContent(qorv_inference::schema::ToolCall{"c1", "f", Json::object()}),
       "`ToolCall` is not supported."},
      {MessageContent(qorv_inference::schema::ToolResult{"c1", "out"}),
       "`ToolResult` is not supported."},
      {MessageContent(qorv_inference::schema::Thinking{}), "`Thinking` is not supported."},
      {MessageContent(std::string("hi")), "Text is not supported."},
  };
  for (const auto& [content, message] : cases) {
    EXPECT_EQ(message_of([&] { inv->_parse_content(content, Json{{"role", "user"}}); }), message);
  }
}

// Dispatch order and keyword arguments, through a provider that records its hooks.
class DispatchInvoker final : public BaseLMInvoker {
 public:
  // While the BaseLMInvoker constructor runs, virtual calls do not reach this class's overrides.
  // finish_construction is therefore called from this body, when the base part is complete; the
  // class is final, so no further derived part can still be pending.
  DispatchInvoker() : BaseLMInvoker(with_model()) { finish_construction(); }
  std::string class_name() const override { return "DispatchInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override { return copy_of(*this); }
  // This and _invoke are here to make the class concrete; the dispatch test calls neither.
  Json _format_messages(const std::vector<qorv_inference::schema::Message>&) const override {
    return Json::array();
  }
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(
      Json, const Json&, qorv_inference::lm_invoker::OutputTransformerChain*, bool) override {
    co_return qorv_inference::schema::LMOutput{};
  }
  // The hooks return different strings, so the result of _parse_content tells which of them ran.
  Json _parse_attachment(const qorv_inference::schema::AttachmentPtr&) const override {
    return "attachment";
  }
  // Differs from the plain attachment hook's answer, so an uploaded attachment sent down the URL
  // path would be noticed.
  Json _parse_url_attachment(const qorv_inference::schema::AttachmentPtr&) const override {
    return "url";
  }
  Json _parse_tool_call(const qorv_inference::schema::ToolCall&) const override {
    return "tool_call";
  }
  // Hands back the kwargs it received, which lets the test see that the dispatcher passes them on
  // unchanged.
  Json _parse_text(const std::string& text, const Json& kwargs) const override {
    return Json{{"text", text}, {"kwargs", kwargs}};
  }
};

TEST(BaseLMInvokerFormatting, DispatchSendsEachKindToItsHook) {
  DispatchInvoker inv;
  using qorv_inference::schema::AttachmentPtr;
  auto uploaded =
      std::make_shared<qorv_inference::schema::attachment::UploadedAttachment>("file-1", "openai");
  // Called without kwargs, which are optional; the attachment is an uploaded one and must not end
  // in the URL hook.
  EXPECT_EQ(inv._parse_content(AttachmentPtr(uploaded)), "attachment");
  const Json kwargs = {{"role", "assistant"}};
  EXPECT_EQ(inv._parse_content(std::string("hi"), kwargs),
            Json({{"text", "hi"}, {"kwargs", kwargs}}));
  // The tool call hook has no kwargs parameter, so passing them must not change where the content
  // goes.
  EXPECT_EQ(inv._parse_content(qorv_inference::schema::ToolCall{"c", "f", Json::object()}, kwargs),
            "tool_call");
}

// Every top-level property becomes required, loses its default and loses the null alternative.
// Property a, string or null, has one alternative left, which is merged into it: {"title": "A",
// "type": "string"}. With two left the anyOf stays, and with none it stays as an empty list.
// Nested objects are not touched. A schema without properties is left as it is, while an empty
// properties mapping still gains an empty required list and additionalProperties false.
TEST(BaseLMInvokerSchemaOperations, OptionalFieldsBecomeRequired) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Schemas as JSON text: nested braced Json literals are ambiguous.
  const std::vector<Case> cases = {
      {"no properties", R"({"type": "object"})", R"({"type": "object"})"},
      {"empty properties", R"({"properties": {}})",
       R"({"properties": {}, "required": [], "additionalProperties": false})"},
      {"nullable with default",
       R"({"properties": {"a": {"anyOf": [{"type": "string"}, {"type": "null"}],
           "default": null, "title": "A"}}, "required": []})",
       R"({"properties": {"a": {"title": "A", "type": "string"}}, "required": ["a"],
           "additionalProperties": false})"},
      {"several non-null alternatives",
       R"({"properties": {"b": {"anyOf": [{"type": "string"}, {"type": "integer"},
           {"type": "null"}], "default": 1}}})",
       R"({"properties": {"b": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
           "required": ["b"], "additionalProperties": false})"},
      {"only null", R"({"properties": {"c": {"anyOf": [{"type": "null"}]}}})",
       R"({"properties": {"c": {"anyOf": []}}, "required": ["c"],
           "additionalProperties": false})"},
      {"nested keeps its default",
       R"({"properties": {"o": {"type": "object", "properties": {"inner": {"type": "string",
           "default": "x"}}}, "d": {"type": "integer", "default": 3}}, "required": ["o"]})",
       R"({"properties": {"o": {"type": "object", "properties": {"inner": {"type": "string",
           "default": "x"}}}, "d": {"type": "integer"}}, "required": ["o", "d"],
           "additionalProperties": false})"},
  };
  for (const auto& c : cases) {
    Json schema = Json::parse(c.in);
    Json& result = BaseLMInvoker::_handle_json_schema_optional_field(schema);
    // The schema is edited in place and returned by reference, so a caller who still needs the
    // original must copy it first.
    EXPECT_EQ(&result, &schema) << c.name;
    // Both sides are compared as parsed JSON, so the spacing and line breaks in the table do not
    // matter.
    EXPECT_EQ(schema, Json::parse(c.out)) << c.name;
  }
}

// A minimal record for the structured output test. The two functions below are found by the JSON
// library through the type's namespace, so they have to stay in the same namespace as the struct.
struct Answer {
  std::string city;
};
// at() throws when the key is missing, which is what makes a mapping without "city" fail below.
void from_json(const Json& j, Answer& a) {
  a.city = j.at("city").get<std::string>();
}
// The exact inverse of from_json, so a record written back to JSON equals the mapping it came
// from.
void to_json(Json& j, const Answer& a) {
  j = Json{{"city", a.city}};
}

// The result type follows the response schema: without one the mapping comes back as plain JSON,
// and with a record type it becomes a record. Anything but a mapping is refused before that.
TEST(BaseLMInvokerSchemaOperations, StructuredOutputAndSchemaTool) {
  auto inv = ScriptedLMInvoker::make(with_model());
  EXPECT_EQ(message_of([&] { inv->_extract_structured_output(Json::array()); }),
            "Expected structured_output to be a dictionary, got <class 'list'>.");
  const Json mapping = {{"city", "Oslo"}};
  EXPECT_EQ(std::get<Json>(inv->_extract_structured_output(mapping)), mapping);

  auto record = qorv_inference::schema::RecordType::of<Answer>(
      "Answer", Json{{"title", "Answer"}, {"type", "object"}});
  // From here on the same invoker extracts records, so the plain JSON check has to come earlier.
  inv->set_response_schema(record);
  auto out = inv->_extract_structured_output(mapping);
  // Fatal, because std::get on the next line would throw if the variant held plain JSON.
  ASSERT_TRUE(std::holds_alternative<qorv_inference::schema::StructuredRecordPtr>(out));
  EXPECT_EQ(std::get<qorv_inference::schema::StructuredRecordPtr>(out)->to_json(), mapping);
  // The mapping has "town" but no "city", so converting it to the record fails instead of leaving
  // the field empty.
  EXPECT_THROW(inv->_extract_structured_output(Json{{"town", 1}}), std::exception);

  auto tool = BaseLMInvoker::_create_response_schema_tool(record);
  EXPECT_EQ(tool.name(), "Answer");
  EXPECT_EQ(tool.description(), "Answer");
  // For a plain schema the title becomes the tool's name, and the schema itself, title included,
  // is passed on unchanged as the input schema.
  auto titled =
      BaseLMInvoker::_create_response_schema_tool(Json{{"title", "T"}, {"type", "object"}});
  EXPECT_EQ(titled.name(), "T");
  EXPECT_EQ(titled.input_schema(), Json({{"title", "T"}, {"type", "object"}}));
  // Without a title there is nothing to name the tool after, so the missing key is an error and no
  // name is made up.
  EXPECT_THROW(BaseLMInvoker::_create_response_schema_tool(Json{{"type", "object"}}),
               qorv_core::KeyError);
}

// Uses one capture for both calls. The complete answer must leave it empty, so the single warning
// counted at the end can only come from the cut one.
TEST(BaseLMInvokerSchemaOperations, RepairedStructuredOutputOfACutAnswerIsKeptWithAWarning) {
  auto inv = ScriptedLMInvoker::make(with_model());
  qorv_core::LogCapture capture;
  auto complete = inv->_extract_structured_output_from_text(R"({"city": "Oslo"})");
  EXPECT_EQ(std::get<Json>(complete), Json({{"city", "Oslo"}}));
  EXPECT_TRUE(capture.texts("ScriptedLMInvoker", qorv_core::LogLevel::WARNING).empty());
  // Containers left open at the end are closed by the repair.
  auto cut = inv->_extract_structured_output_from_text(R"({"city": "Oslo", "tags": ["a")", true);
  // The cut text ends after "a" inside the list; adding the missing bracket and brace yields a
  // whole mapping, and the values read before the cut are kept.
  EXPECT_EQ(std::get<Json>(cut), Json::parse(R"({"city": "Oslo", "tags": ["a"]})"));
  EXPECT_EQ(capture.texts("ScriptedLMInvoker", qorv_core::LogLevel::WARNING).size(), 1u);
}

// ---- identity, namespaces, hooks that refuse ----

TEST(BaseLMInvokerIdentity, NamespacesAreBuiltOnceAndRefuseProviderOperations) {
  // Equal addresses show that each accessor returns the same object on its second call, so
  // references taken from it can be compared and reused while the invoker lives.
  auto inv = ScriptedLMInvoker::make(with_model());
  EXPECT_EQ(&inv->batch(), &inv->batch());
  EXPECT_EQ(&inv->file(), &inv->file());
  EXPECT_EQ(&inv->prompt(), &inv->prompt());
  boost::asio::io_context io;
  try {
    // Asking for the namespace succeeds; it is running the operation that is refused for a
    // provider without file support.
    qorv_testing::run_on(io, inv->file().list());
    FAIL() << "expected a refusal";
  } catch (const qorv_inference::exceptions::OperationUnsupportedError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("does not support"));
  }
  // Releasing an invoker without a persistent client does nothing, as often as asked.
  qorv_testing::run_on(io, inv->release_resources());
  qorv_testing::run_on(io, inv->release_resources());
}

TEST(BaseLMInvokerIdentity, ContextWindowAndCountingRefuseNamingClassAndModel) {
  // Both operations are refused with a message that names the class and the full model id, so a
  // log line alone tells which invoker was asked.
  auto inv = ScriptedLMInvoker::make(with_model());
  boost::asio::io_context io;
  // The refusal passes the retry's translators like any hook failure: it arrives as the
  // invoker error that stands for it, with the refusal as its cause.
  const auto cause_of = [&](auto task) -> std::string {
    // The parameter is auto so that one helper serves both calls whatever their tasks return; the
    // task is moved because it is run once. The result joins the cause's class name and message,
    // which checks both in one comparison.
    try {
      qorv_testing::run_on(io, std::move(task));
    } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
      return qorv_core::error_class_name(e.error()) + ": " + qorv_core::error_message(e.error());
    }
    return "<no invoker error>";
  };
  EXPECT_EQ(cause_of(inv->get_context_window()),
            "NotImplementedError: The 'ScriptedLMInvoker' with model id 'openai/gpt-test' does "
            "not support getting context window.");
  EXPECT_EQ(cause_of(inv->count_input_tokens(std::string("hi"))),
            "NotImplementedError: The 'ScriptedLMInvoker' with model id 'openai/gpt-test' does "
            "not support counting input tokens.");
  // Validation runs before the hook.
  EXPECT_EQ(message_of([&] {
              qorv_testing::run_on(
                  io, inv->count_input_tokens(std::vector<qorv_inference::schema::Message>{}));
            }),
            "Messages cannot be empty. Invalid messages: []");
}

}  // namespace base_lm_invoker_test
