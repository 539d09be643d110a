/*
 * Runs LangChainLMInvoker against a scripted chat model and checks construction, message
 * formatting, output mapping, streaming, retries and copies, then the addition of message chunks.
 * Tests fill the queues of ScriptedChatModel before a call; each call takes from the front and is
 * recorded in calls. Binding tools or a schema gives a BoundModel, which sends its calls back to
 * the same scripted model, so one list shows in order whether a call came plain, with tools or
 * structured. run_loop drives each coroutine to its end, so results and records can be read right
 * after it.
 */
#include "qorv_inference/lm_invoker/langchain_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/schema/attachment.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_inference/utils/langchain.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace langchain_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Task;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::LangChainLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_inference::schema::TokenUsage;
using qorv_inference::schema::ToolCall;
using qorv_inference::schema::ToolResult;
namespace lc = qorv_inference::utils::langchain;

// Gives the text of an expected error so it can be compared word for word. An exception of another
// class passes through and fails the test; no exception at all records a failure and returns an
// empty string.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected class";
  return "";
}

// What the scripted model saw of one call.
struct Call {
  std::string via;  // "plain", "tools" or "structured"
  Json messages;
  Json kwargs;
  // Names only, filled in for a tools binding; schema and include_raw below are filled in for a
  // structured one.
  std::vector<std::string> tools;
  Json schema;
  bool include_raw = false;
  bool streamed = false;
};

// The null defaults leave messages and kwargs open, so a binding can make a shape first and
// BoundModel can complete it for each call.
Call call_of(std::string via, Json messages = nullptr, Json kwargs = nullptr) {
  Call call;
  call.via = std::move(via);
  call.messages = std::move(messages);
  call.kwargs = std::move(kwargs);
  return call;
}

// Yields its first `after` chunks, then fails.
class FailingStream : public lc::ChatStream {
 public:
  FailingStream(std::vector<lc::AIMessage> chunks, std::size_t after, std::exception_ptr failure)
      : chunks_(std::move(chunks)), after_(after), failure_(std::move(failure)) {}
  Task<std::optional<lc::AIMessage>> next() override {
    // The check comes before the chunk is read. With after 1 and the chunks "Hel" and "lo", the
    // first call gives "Hel", the second throws, and "lo" is never seen; with after 0 the first
    // call throws. Keep after no larger than the number of chunks, or at() throws out_of_range in
    // place of the scripted failure.
    if (at_ >= after_) std::rethrow_exception(failure_);
    co_return chunks_.at(at_++);
  }

 private:
  std::vector<lc::AIMessage> chunks_;
  std::size_t after_;
  std::size_t at_ = 0;
  std::exception_ptr failure_;
};

// A chat model that answers from a script and records every call.
class ScriptedChatModel : public lc::BaseChatModel,
                          public std::enable_shared_from_this<ScriptedChatModel> {
 public:
  // Create it with make_shared, as scripted() does: both binding methods call shared_from_this,
  // which throws if no shared_ptr owns the object.
  explicit ScriptedChatModel(Json fields, std::string module = "scriptpkg.chat_models")
      : fields_(std::move(fields)), module_(std::move(module)) {}

  // The invoker takes the model name from these fields. The tests give it under model or
  // model_name, and an empty object makes construction fail.
  Json model_dump() const override { return fields_; }
  // Just the part before the first dot shows in the model id, joined with the class name:
  // scriptpkg.chat_models gives scriptpkg.ChatScripted.
  std::string module_path() const override { return module_; }
  std::string class_name() const override { return "ChatScripted"; }

  // Not a coroutine itself. It hands the task of answer on, and the Call is passed by value so
  // that the coroutine owns all it needs.
  Task<lc::RunnableOutput> ainvoke(std::vector<lc::BaseMessage> messages, Json kwargs) override {
    return answer(call_of("plain", to_json(messages), std::move(kwargs)));
  }
  std::unique_ptr<lc::ChatStream> astream(std::vector<lc::BaseMessage> messages,
                                          Json kwargs) override {
    return stream(call_of("plain", to_json(messages), std::move(kwargs)));
  }
  // Both bindings are defined further down because they create a BoundModel, which must be a
  // complete type by then.
  std::shared_ptr<lc::ChatRunnable> bind_tools(std::vector<lc::LangChainTool> tools) override;
  std::shared_ptr<lc::ChatRunnable> with_structured_output(Json schema, bool include_raw) override;

  // Static so that BoundModel can record its messages in the same form, which keeps the recorded
  // calls comparable.
  static Json to_json(const std::vector<lc::BaseMessage>& messages) {
    Json out = Json::array();
    for (const auto& m : messages) out.push_back(lc::message_to_json(m));
    return out;
  }

  // Answers one call that does not stream. A scripted failure goes before the answers and uses
  // none of them up, so one failure and one answer describe a call that fails once and then
  // succeeds.
  qorv_core::Task<lc::RunnableOutput> answer(Call call) {
    // Recorded before a failure can leave the function, so calls counts the failed tries as well.
    calls.push_back(call);
    if (!failures.empty()) {
      // Taken off the queue before it is thrown, since nothing after the rethrow runs; left in
      // place, it would fail each retry too.
      std::exception_ptr failure = failures.front();
      failures.pop_front();
      std::rethrow_exception(failure);
    }
    // A call the test did not plan for is an error, not an empty answer.
    if (answers.empty()) throw qorv_core::RuntimeError("no scripted answer");
    lc::AIMessage message = answers.front();
    answers.pop_front();
    // Plain and tools calls get the bare message; a structured binding gets the parsed value
    // together with the raw message.
    if (call.via != "structured") co_return message;
    lc::StructuredResult result;
    try {
      result.parsed = Json::parse(lc::content_text(message.content));
    } catch (const std::exception&) {
      // Text that is not JSON gives a null parsed value beside the raw message instead of an
      // error, so the invoker has to deal with it.
      result.parsed = nullptr;
    }
    // Moved last, because the parsing above still reads the content.
    result.raw = std::move(message);
    co_return result;
  }
  // Records the call when the stream is opened, before a chunk is pulled. Unlike answer, it treats
  // an empty script as a stream without chunks, and it does not look at failures, only at
  // stream_failures.
  std::unique_ptr<lc::ChatStream> stream(Call call) {
    call.streamed = true;
    calls.push_back(call);
    std::vector<lc::AIMessage> chunks;
    if (!streams.empty()) {
      chunks = streams.front();
      streams.pop_front();
    }
    // Both queues move on by one for each stream opened, so the failures fall on the first
    // streams, and streams opened after they run out end normally.
    if (!stream_failures.empty()) {
      auto [after, failure] = stream_failures.front();
      stream_failures.pop_front();
      return std::make_unique<FailingStream>(std::move(chunks), after, failure);
    }
    return std::make_unique<lc::ChunkListStream>(std::move(chunks));
  }

  std::deque<lc::AIMessage> answers;
  std::deque<std::exception_ptr> failures;
  // (chunks yielded before the stream fails, the failure), one per stream.
  std::deque<std::pair<std::size_t, std::exception_ptr>> stream_failures;
  std::deque<std::vector<lc::AIMessage>> streams;
  std::vector<Call> calls;
  int bindings = 0;

 private:
  Json fields_;
  std::string module_;
};

// Stands for the model with tools or a schema bound. It holds what the binding fixed as a shape
// and shares ownership of the scripted model, so it stays usable while the invoker keeps just the
// binding.
class BoundModel : public lc::ChatRunnable {
 public:
  BoundModel(std::shared_ptr<ScriptedChatModel> model, Call shape)
      : model_(std::move(model)), shape_(std::move(shape)) {}
  Task<lc::RunnableOutput> ainvoke(std::vector<lc::BaseMessage> messages, Json kwargs) override {
    // The shape is copied, not changed, so the messages and kwargs of one call do not show up in
    // the next.
    Call call = shape_;
    call.messages = ScriptedChatModel::to_json(messages);
    call.kwargs = std::move(kwargs);
    return model_->answer(std::move(call));
  }
  std::unique_ptr<lc::ChatStream> astream(std::vector<lc::BaseMessage> messages,
                                          Json kwargs) override {
    Call call = shape_;
    call.messages = ScriptedChatModel::to_json(messages);
    call.kwargs = std::move(kwargs);
    return model_->stream(std::move(call));
  }

 private:
  std::shared_ptr<ScriptedChatModel> model_;
  Call shape_;
};

// Leaves the model itself unchanged and returns a new runnable, so plain calls on the same model
// are still recorded as plain afterwards.
std::shared_ptr<lc::ChatRunnable> ScriptedChatModel::bind_tools(std::vector<lc::LangChainTool> tools) {
  ++bindings;
  Call shape = call_of("tools");
  for (const auto& t : tools) shape.tools.push_back(t.name);
  return std::make_shared<BoundModel>(shared_from_this(), std::move(shape));
}

std::shared_ptr<lc::ChatRunnable> ScriptedChatModel::with_structured_output(Json schema,
                                                                          bool include_raw) {
  ++bindings;
  Call shape = call_of("structured");
  // Stored in the shape so that a recorded call shows which schema it ran under and whether the
  // raw message was asked for.
  shape.schema = std::move(schema);
  shape.include_raw = include_raw;
  return std::make_shared<BoundModel>(shared_from_this(), std::move(shape));
}

std::shared_ptr<ScriptedChatModel> scripted(std::string name = "m-1") {
  return std::make_shared<ScriptedChatModel>(Json{{"model", std::move(name)}});
}

lc::AIMessage ai(Json content, Json usage = nullptr, Json metadata = Json::object()) {
  lc::AIMessage m;
  m.content = std::move(content);
  // A null usage leaves the field unset rather than holding a JSON null. The cases without usage
  // depend on that difference.
  if (!usage.is_null()) m.usage_metadata = std::move(usage);
  m.response_metadata = std::move(metadata);
  return m;
}

qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Weather of a city.",
      Json{{"type", "object"}, {"properties", Json{{"city", Json{{"type", "string"}}}}}},
      [](const Json&) { return Json("sunny"); });
}

// Puts the scripted model into the options, replacing one that is already there, so tests need to
// name just the settings they check.
LangChainLMInvoker make(std::shared_ptr<ScriptedChatModel> model,
                        LangChainLMInvoker::Options options = {}) {
  options.model = std::move(model);
  return LangChainLMInvoker(std::move(options));
}

// ---- construction ----

class FromClassPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory keeps the arguments it was given and then builds a model whose name differs from
    // the requested one, which shows where the invoker reads the name from.
    qorv_inference::utils::register_langchain_model(
        "scriptpkg.chat.ChatScripted", [this](const Kwargs& kwargs) {
          ++built;
          received = kwargs.to_json();
          // The class rewrites the name it was given.
          return std::make_shared<ScriptedChatModel>(
              Json{{"model_name", "rewritten-" + received["model"].get<std::string>()}},
              "scriptpkg.chat.models");
        });
  }
  // The registered factory holds a pointer to this fixture, so it must be removed before the
  // fixture is destroyed.
  void TearDown() override {
    qorv_inference::utils::unregister_langchain_model("scriptpkg.chat.ChatScripted");
  }
  // Stays at 0 when the class path is not used, which tells a model that was passed in from one
  // that was built.
  int built = 0;
  Json received;
};

TEST_F(FromClassPath, TheClassGetsTheRetryTimeOutAndNoRetriesOverTheCallersEntries) {
  struct Case {
    std::optional<Json> model_kwargs;
    std::optional<qorv_inference::invoker_core::RetryConfigArg> retry;
    Json expected;
  };
  // The time-out comes from the retry configuration, 30.0 when none is given, so the caller's 120
  // is replaced. The caller's 5 retries become 0, while temperature, which the invoker does not
  // set, stays 0.3.
  const std::vector<Case> cases = {
      {Json{{"timeout", 120}, {"temperature", 0.3}, {"max_retries", 5}}, std::nullopt,
       Json{{"model", "m"}, {"timeout", 30.0}, {"temperature", 0.3}, {"max_retries", 0}}},
      {std::nullopt, Json{{"timeout", 10.0}},
       Json{{"model", "m"}, {"timeout", 10.0}, {"max_retries", 0}}},
      // An empty mapping counts as none.
      {Json::object(), std::nullopt, Json{{"model", "m"}, {"timeout", 30.0}, {"max_retries", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    LangChainLMInvoker invoker({.model_class_path = "scriptpkg.chat.ChatScripted",
                                .model_name = "m",
                                .model_kwargs = c.model_kwargs,
                                .retry_config = c.retry});
    EXPECT_EQ(received, c.expected);
    // Path from the defining module's top package and the class; name from the model's data.
    EXPECT_EQ(invoker.model_id(), "langchain/scriptpkg.ChatScripted:rewritten-m");
    // The request said "m"; the model's own data decides the name.
    EXPECT_EQ(invoker.model_name(), "rewritten-m");
  }
}

TEST_F(FromClassPath, AGivenModelWinsAndTheChoiceMustBeWhole) {
  auto given = scripted("given-1");
  LangChainLMInvoker invoker(
      {.model = given, .model_class_path = "scriptpkg.chat.ChatScripted", .model_name = "m"});
  // The class path was complete and registered, yet the factory did not run.
  EXPECT_EQ(built, 0);
  EXPECT_EQ(invoker.model_id(), "langchain/scriptpkg.ChatScripted:given-1");
  EXPECT_EQ(invoker._plain_model, given);

  const std::string either = "Either `model` or `model_class_path` with `model_name` must be provided.";
  // Each choice lacks a part. A name inside model_kwargs does not stand in for model_name, an
  // empty name counts as none, and a name without a class path is not enough.
  for (auto options : std::vector<LangChainLMInvoker::Options>{
           {.model_class_path = "scriptpkg.chat.ChatScripted",
            .model_kwargs = Json{{"model", "m"}}},
           {.model_class_path = "scriptpkg.chat.ChatScripted", .model_name = ""},
           {.model_name = "m"},
           {}}) {
    EXPECT_EQ(message_of<qorv_core::ValueError>([&] { LangChainLMInvoker i(options); }), either);
  }
  // The choice is checked before anything is built, so the refused options did not reach the
  // factory.
  EXPECT_EQ(built, 0);
  EXPECT_EQ(message_of<qorv_core::ValueError>([] {
              LangChainLMInvoker i({.model_class_path = "ChatScripted", .model_name = "m"});
            }),
            "Invalid format: 'ChatScripted'. Expected '<package>.<class>'.");
  // A model that is passed in must still carry its name: with empty data there is nothing to build
  // the model id from.
  EXPECT_EQ(message_of<qorv_core::ValueError>([] {
              LangChainLMInvoker i({.model = std::make_shared<ScriptedChatModel>(Json::object())});
            }),
            "The model name is not found in the model data.");
}

TEST(LangChainInvoker, ToolsAndSchemaBindThePlainModelAndNeverTogether) {
  auto model = scripted();
  EXPECT_EQ(message_of<qorv_core::ValueError>([&] {
              make(model, {.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()},
                           .response_schema = Json{{"type", "object"}}});
            }),
            "The `response_schema` parameter is not compatible with `tools`.");
  auto invoker = make(model);
  // With nothing bound, the model in use is the plain model itself and not a wrapper. The cast
  // just gives both sides one pointer type.
  EXPECT_EQ(invoker.model, std::static_pointer_cast<lc::ChatRunnable>(model));
  EXPECT_EQ(invoker._builtin_config, Json::object());

  // One answer for each of the three calls below. The refused schema in between makes no call and
  // uses none.
  model->answers = {ai("one"), ai("two"), ai("three")};
  invoker.set_tools(std::vector<qorv_inference::schema::LMTool>{weather_tool()});
  qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  // Clearing the tools must bring back the plain model, which the second recorded call confirms.
  invoker.clear_tools();
  qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  // A schema with tools set later is refused too.
  invoker.set_tools(std::vector<qorv_inference::schema::LMTool>{weather_tool()});
  EXPECT_THROW(invoker.set_response_schema(Json{{"type", "object"}}), qorv_core::ValueError);
  invoker.clear_tools();
  invoker.set_response_schema(Json{{"type", "object"}, {"title", "Answer"}});
  // The third answer is replaced by JSON before its call, because "three" would parse to null and
  // fail a structured call.
  model->answers.front() = ai(R"({"a": 1})");
  qorv_testing::run_loop(invoker.invoke(std::string("Hi")));

  ASSERT_EQ(model->calls.size(), 3u);
  EXPECT_EQ(model->calls[0].via, "tools");
  EXPECT_EQ(model->calls[0].tools, (std::vector<std::string>{"get_weather"}));
  EXPECT_EQ(model->calls[1].via, "plain");
  EXPECT_EQ(model->calls[2].via, "structured");
  // The raw message is needed beside the parsed value, since usage and finish details are read
  // from it.
  EXPECT_TRUE(model->calls[2].include_raw);
  EXPECT_EQ(model->calls[2].schema, (Json{{"type", "object"}, {"title", "Answer"}}));
}

TEST(LangChainInvoker, NativeToolsAndNonImageAttachmentsAreRefused) {
  auto model = scripted();
  // A tool given as a string names a native one; it is refused while the invoker is built, before
  // a call is made.
  EXPECT_THROW(make(model, {.tools = std::vector<qorv_inference::schema::LMTool>{
                                std::string("web_search")}}),
               qorv_core::ValueError);
  auto invoker = make(model);
  auto pdf = std::make_shared<qorv_inference::schema::attachment::Attachment>(
      std::string("%PDF-1.4"), "a.pdf", "application/pdf", "pdf");
  EXPECT_THROW(qorv_testing::run_loop(invoker.invoke(
                   std::vector<Message>{Message::user({std::string("Read"), pdf})})),
               qorv_core::ValueError);
  // The attachment is refused during formatting, so the model sees nothing of the call.
  EXPECT_TRUE(model->calls.empty());
}

// ---- message formatting ----

TEST(LangChainInvoker, AConversationBecomesLangChainMessages) {
  auto invoker = make(scripted());
  auto png = std::make_shared<qorv_inference::schema::attachment::Attachment>(
      std::string("\x89PNG\r\n\x1a\n", 8), "a.png", "image/png", "png");
  // Five messages become six. The two tool results of one user message turn into two tool
  // messages, each tied to its call by tool_call_id. Tool calls of the assistant go beside the
  // content, and a message of calls alone keeps an empty content array.
  const std::vector<Message> conversation = {
      Message::system({std::string("Be brief.")}),
      Message::user({std::string("Look"), png}),
      Message::assistant({std::string("Checking."), ToolCall{"c1", "get_weather", Json{{"city", "Oslo"}}},
                          ToolCall{"c2", "get_weather", Json::object()}}),
      Message::user({ToolResult{"c1", "sunny"}, ToolResult{"c2", "rain"}}),
      Message::assistant({ToolCall{"c3", "get_weather", Json::object()}}),
  };
  const Json formatted = invoker._format_messages(conversation);
  const Json expected = Json::array({
      Json{{"type", "system"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Be brief."}}})}},
      Json{{"type", "human"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "Look"}},
                                    Json{{"type", "image_url"},
                                         {"image_url", Json{{"url", png->to_data_url()}}}}})}},
      lc::message_to_json(lc::AIMessage{
          Json::array({Json{{"type", "text"}, {"text", "Checking."}}}),
          Json::array({Json{{"type", "tool_call"}, {"id", "c1"}, {"name", "get_weather"},
                            {"args", Json{{"city", "Oslo"}}}},
                       Json{{"type", "tool_call"}, {"id", "c2"}, {"name", "get_weather"},
                            {"args", Json::object()}}})}),
      Json{{"type", "tool"}, {"content", "sunny"}, {"tool_call_id", "c1"}},
      Json{{"type", "tool"}, {"content", "rain"}, {"tool_call_id", "c2"}},
      lc::message_to_json(lc::AIMessage{
          Json::array(), Json::array({Json{{"type", "tool_call"}, {"id", "c3"},
                                           {"name", "get_weather"}, {"args", Json::object()}}})}),
  });
  EXPECT_EQ(formatted, expected);
  EXPECT_TRUE(png->to_data_url().starts_with("data:image/png;base64,"));
  // A message of no contents adds nothing.
  EXPECT_EQ(invoker._format_messages({Message{}}), Json::array());
  // Thinking has no LangChain form, even beside text and tool calls.
  EXPECT_EQ(message_of<qorv_core::ValueError>([&] {
              invoker._format_messages({Message::assistant(
                  {std::string("x"), qorv_inference::schema::Thinking{"hmm"},
                   ToolCall{"c", "t", Json::object()}})});
            }),
            "`Thinking` is not supported.");
}

// ---- standard call and output mapping ----

TEST(LangChainInvoker, AStandardCallPassesTheConfigurationAsKeywordsAndMapsTheAnswer) {
  auto model = scripted();
  // The hyperparameters travel as keywords of the call, while the tools travel in the binding and
  // so must not appear among the recorded kwargs.
  auto invoker = make(model, {.default_hyperparameters = Json{{"temperature", 0.2}},
                              .tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()}});
  lc::AIMessage answer = ai("Let me check.",
                            Json{{"input_tokens", 30},
                                 {"output_tokens", 12},
                                 {"input_token_details", Json{{"cache_read", 5}, {"cache_creation", 2}}},
                                 {"output_token_details", Json{{"reasoning", 4}}}},
                            Json{{"finish_reason", "tool_calls"}});
  // The arguments come once as JSON text and once as an object; both must end up as the same kind
  // of parsed value.
  answer.tool_calls = Json::array({Json{{"id", "c1"}, {"name", "get_weather"}, {"args", R"({"city":"Oslo"})"}},
                                   Json{{"id", "c2"}, {"name", "get_weather"}, {"args", Json{{"city", "Rome"}}}}});
  model->answers = {answer};
  LMOutput out = qorv_testing::run_loop(invoker.invoke(std::string("Weather?")));
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].kwargs, (Json{{"temperature", 0.2}}));
  EXPECT_FALSE(model->calls[0].streamed);
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"Let me check."}));
  EXPECT_EQ(out.tool_calls(),
            (std::vector<ToolCall>{{"c1", "get_weather", Json{{"city", "Oslo"}}},
                                   {"c2", "get_weather", Json{{"city", "Rome"}}}}));
  // The numbers are input, output, cache read, cache creation and reasoning, in that order.
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(30, 12, 5, 2, 4));
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "tool_calls"}}));
}

TEST(LangChainInvoker, OutputMappingEdgeCases) {
  struct Case {
    std::string name;
    lc::AIMessage answer;
    bool with_tools;
    std::vector<std::string> texts;
    std::size_t tool_calls;
    std::optional<TokenUsage> usage;
    Json finish;
  };
  // An empty string as content must give no text item, so the cases using this message expect no
  // texts at all.
  lc::AIMessage calls_only = ai("", Json{{"input_tokens", 3}, {"output_tokens", 1}});
  calls_only.tool_calls = Json::array({Json{{"id", "c"}, {"name", "get_weather"}, {"args", "{}"}}});
  const std::vector<Case> cases = {
      // No usage metadata: no usage, and no failure.
      {"no usage", ai("hi"), false, {"hi"}, 0, std::nullopt, Json{{"finish_reason", nullptr}}},
      // Usage without details counts zero cached and thinking tokens.
      {"no details", ai("hi", Json{{"input_tokens", 7}, {"output_tokens", 2}}, Json{{"finish_reason", "stop"}}),
       false, {"hi"}, 0, TokenUsage::from_token_details(7, 2), Json{{"finish_reason", "stop"}}},
      // A list content keeps its text parts as one text; other parts give no text item.
      {"list content",
       ai(Json::array({Json{{"type", "text"}, {"text", "Hel"}},
                       Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:x"}}}},
                       Json{{"type", "text"}, {"text", "lo"}}})),
       false, {"Hello"}, 0, std::nullopt, Json{{"finish_reason", nullptr}}},
      {"only an image part", ai(Json::array({Json{{"type", "image_url"}, {"image_url", Json{{"url", "u"}}}}})),
       false, {}, 0, std::nullopt, Json{{"finish_reason", nullptr}}},
      // Tool calls of an invoker without tools are ignored.
      {"calls without tools", calls_only, false, {}, 0, TokenUsage::from_token_details(3, 1),
       Json{{"finish_reason", nullptr}}},
      {"calls with tools", calls_only, true, {}, 1, TokenUsage::from_token_details(3, 1),
       Json{{"finish_reason", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = scripted();
    LangChainLMInvoker::Options options;
    if (c.with_tools) options.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()};
    auto invoker = make(model, std::move(options));
    // The mapping is called directly, so these cases need no scripted answer and no event loop.
    LMOutput out = invoker._process_output(lc::RunnableOutput(c.answer));
    EXPECT_EQ(out.texts(), c.texts);
    EXPECT_EQ(out.tool_calls().size(), c.tool_calls);
    EXPECT_EQ(out.token_usage, c.usage);
    EXPECT_EQ(out.finish_details, c.finish);
  }
  // Faults of a tool call fail the whole mapping.
  auto invoker = make(scripted(), {.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()}});
  lc::AIMessage bad_json = ai("");
  bad_json.tool_calls = Json::array({Json{{"id", "c"}, {"name", "t"}, {"args", "{not json"}}});
  // Any exception will do here; what counts is that the broken arguments are not dropped or passed
  // on as text.
  EXPECT_ANY_THROW(invoker._process_output(lc::RunnableOutput(bad_json)));
  lc::AIMessage no_id = ai("");
  no_id.tool_calls = Json::array({Json{{"name", "t"}, {"args", "{}"}}});
  // The missing id is an error, not an empty string, because a later tool result could not be tied
  // to its call.
  EXPECT_THROW(invoker._process_output(lc::RunnableOutput(no_id)), qorv_core::KeyError);
  // Counts that do not add up are refused by the usage record.
  EXPECT_THROW(invoker._process_output(lc::RunnableOutput(
                   ai("x", Json{{"input_tokens", 1}, {"output_tokens", 1},
                                {"input_token_details", Json{{"cache_read", 5}}}}))),
               qorv_core::ValueError);
}

TEST(LangChainInvoker, StructuredOutputReadsParsedAndTakesTheRestFromRaw) {
  auto model = scripted();
  auto invoker = make(model, {.response_schema = Json{{"type", "object"}, {"title", "Answer"}}});
  // The first answer is JSON and the second is not; they serve the two calls of this test in that
  // order.
  model->answers = {ai(R"({"city": "Oslo"})", Json{{"input_tokens", 9}, {"output_tokens", 4}},
                       Json{{"finish_reason", "stop"}}),
                    ai("not json")};
  // An event emitter does not make a schema call stream.
  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  LMOutput out = qorv_testing::run_loop(invoker.invoke(std::string("Where?"), std::move(options)));
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_FALSE(model->calls[0].streamed);
  // The JSON text must not appear a second time as a plain text item beside the structured one.
  EXPECT_TRUE(out.texts().empty());
  ASSERT_EQ(out.structured_outputs().size(), 1u);
  EXPECT_EQ(std::get<Json>(out.structured_outputs()[0]), (Json{{"city", "Oslo"}}));
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(9, 4));
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "stop"}}));
  // A none "parsed" cannot become an item: the call fails rather than answering nothing.
  EXPECT_THROW(qorv_testing::run_loop(invoker.invoke(std::string("Where?"))),
               qorv_core::Exception);
}

// ---- streaming ----

struct Streamed {
  LMOutput output;
  std::vector<qorv_core::Event> events;
};

// Passing an event emitter is what makes the invoker stream when no schema is set; the same call
// without one goes through ainvoke. The events are copied out because the recorder ends with this
// function.
Streamed stream_call(LangChainLMInvoker& invoker, std::string prompt = "Hi") {
  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  Streamed out;
  out.output = qorv_testing::run_loop(invoker.invoke(std::move(prompt), std::move(options)));
  out.events = *recorder.events;
  return out;
}

TEST(LangChainInvoker, TextChunksShareOneBlockClosedAfterTheWholeStream) {
  auto model = scripted();
  auto invoker = make(model);
  // A closing chunk without text adds usage and the finish reason but no event. Three chunks
  // therefore give four events: start, "Hel", "lo" and end.
  lc::AIMessage usage_only = ai("", Json{{"input_tokens", 5}, {"output_tokens", 3}},
                                Json{{"finish_reason", "stop"}});
  model->streams = {{ai("Hel"), ai("lo"), usage_only}};
  Streamed s = stream_call(invoker);
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_TRUE(model->calls[0].streamed);
  // Streaming adds this keyword to ask for usage; a standard call passes the hyperparameters
  // alone.
  EXPECT_EQ(model->calls[0].kwargs, (Json{{"stream_usage", true}}));
  ASSERT_EQ(s.events.size(), 4u);
  const auto types = qorv_inference::schema::ResponseEventType();
  EXPECT_EQ(s.events[0].type, types.start);
  EXPECT_EQ(s.events[1].type, types.base);
  EXPECT_EQ(s.events[1].value, "Hel");
  EXPECT_EQ(s.events[2].value, "lo");
  EXPECT_EQ(s.events[3].type, types.end);
  // Checked first, since the loop below would also pass if every event lacked an id.
  ASSERT_TRUE(s.events[0].id.has_value());
  for (const auto& e : s.events) EXPECT_EQ(e.id, s.events[0].id);
  EXPECT_EQ(s.output.texts(), (std::vector<std::string>{"Hello"}));
  EXPECT_EQ(s.output.token_usage, TokenUsage::from_token_details(5, 3));
  EXPECT_EQ(s.output.finish_details, (Json{{"finish_reason", "stop"}}));
}

TEST(LangChainInvoker, StreamedAndStandardOutputsAreEqual) {
  auto usage = [](int in, int out, int cached, int reasoning) {
    return Json{{"input_tokens", in},
                {"output_tokens", out},
                {"input_token_details", Json{{"cache_read", cached}}},
                {"output_token_details", Json{{"reasoning", reasoning}}}};
  };
  // Tool-call fragments by index, list contents, usage split over chunks, two finish reasons.
  lc::AIMessage c1 = ai(Json::array({Json{{"type", "text"}, {"text", "Checking "}}}));
  // The arguments are cut in the middle of a key. They become valid JSON once the rest for index 0
  // arrives in the next chunk: {"ci and ty": "Oslo"} join to {"city": "Oslo"}.
  c1.tool_call_chunks = Json::array({Json{{"index", 0}, {"id", "c1"}, {"name", "get_weather"}, {"args", "{\"ci"}}});
  lc::AIMessage c2 = ai(Json::array({Json{{"type", "text"}, {"text", "both."}}}), usage(10, 2, 1, 0));
  // Index 1 comes before the rest of index 0, so fragments must be matched by index and not by
  // position. The null id and name leave the earlier ones in place, and empty arguments count as
  // an empty object.
  c2.tool_call_chunks = Json::array({Json{{"index", 1}, {"id", "c2"}, {"name", "get_weather"}, {"args", ""}},
                                     Json{{"index", 0}, {"id", nullptr}, {"name", nullptr}, {"args", "ty\": \"Oslo\"}"}}});
  // Usage adds up over the chunks: input 10 + 0, output 2 + 6, cached 1 + 0, reasoning 0 + 2. The
  // finish reason here is replaced by the one in the next chunk.
  lc::AIMessage c3 = ai("", usage(0, 6, 0, 2), Json{{"finish_reason", "length"}});
  lc::AIMessage c4 = ai("", nullptr, Json{{"finish_reason", "tool_calls"}});
  // Written by hand as the answer the four chunks should add up to, with the summed counts and the
  // last finish reason.
  lc::AIMessage whole = ai("Checking both.", usage(10, 8, 1, 2), Json{{"finish_reason", "tool_calls"}});
  whole.tool_calls = Json::array({Json{{"id", "c1"}, {"name", "get_weather"}, {"args", Json{{"city", "Oslo"}}}},
                                  Json{{"id", "c2"}, {"name", "get_weather"}, {"args", Json::object()}}});

  auto model = scripted();
  auto invoker = make(model, {.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()}});
  // The two queues feed the two ways of calling: the call with an emitter takes the stream, the
  // one without takes the answer.
  model->streams = {{c1, c2, c3, c4}};
  model->answers = {whole};
  Streamed s = stream_call(invoker);
  LMOutput standard = qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  // The time taken is the one field allowed to differ.
  standard.duration = s.output.duration;
  EXPECT_EQ(s.output, standard);
  EXPECT_EQ(s.output.tool_calls(),
            (std::vector<ToolCall>{{"c1", "get_weather", Json{{"city", "Oslo"}}},
                                   {"c2", "get_weather", Json::object()}}));
  EXPECT_EQ(s.output.token_usage, TokenUsage::from_token_details(10, 8, 1, std::nullopt, 2));
  // The events carry the text of list contents, never the list.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[1].value, "Checking ");
  EXPECT_EQ(s.events[2].value, "both.");
}

TEST(LangChainInvoker, StreamsWithoutTextEmitNothing) {
  auto model = scripted();
  auto invoker = make(model, {.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()}});
  lc::AIMessage call = ai("");
  call.tool_call_chunks = Json::array({Json{{"index", 0}, {"id", "c"}, {"name", "get_weather"}, {"args", "{}"}}});
  // The second stream has no chunks at all and serves the second call below.
  model->streams = {{call}, {}};
  Streamed tools_only = stream_call(invoker);
  // A tool call sends no event of its own, and with no text there is no block to open or close.
  EXPECT_TRUE(tools_only.events.empty());
  EXPECT_EQ(tools_only.output.tool_calls().size(), 1u);
  // No chunk at all: no events, no text, no usage, and still the finish details.
  invoker.clear_tools();
  Streamed empty = stream_call(invoker);
  EXPECT_TRUE(empty.events.empty());
  EXPECT_TRUE(empty.output.texts().empty());
  EXPECT_EQ(empty.output.token_usage, std::nullopt);
  EXPECT_EQ(empty.output.finish_details, (Json{{"finish_reason", nullptr}}));
}


TEST(LangChainInvoker, ModelFailuresAreTranslatedAndRetriedByTheBase) {
  // The error code is set before make_exception_ptr copies the error; the invoker must turn the
  // result into its own rate limit error.
  auto rate_limited = [] {
    qorv_clients::ProviderError e("langchain_core.exceptions.LangChainException", "slow down");
    e.error_code = Json("MODEL_RATE_LIMIT");
    return std::make_exception_ptr(e);
  };
  auto model = scripted();
  auto once = make(model);
  model->failures = {rate_limited()};
  // No retry is configured, so the first failure reaches the caller. A second try would have found
  // no scripted answer.
  EXPECT_THROW(qorv_testing::run_loop(once.invoke(std::string("Hi"))),
               qorv_inference::exceptions::ProviderRateLimitError);
  // One retry means two tries: the first takes the failure, the second the answer.
  auto retrying = make(model, {.retry_config = Json{{"max_retries", 1}, {"timeout", 20.0}}});
  model->failures = {rate_limited()};
  model->answers = {ai("ok")};
  // Both invokers share this model, so the call of the first one is dropped before the tries of
  // the second are counted.
  model->calls.clear();
  LMOutput out = qorv_testing::run_loop(retrying.invoke(std::string("Hi")));
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(model->calls.size(), 2u);
}

TEST(LangChainInvoker, ACopySharesTheModelAndBindsOnItsOwn) {
  auto model = scripted();
  auto source = std::make_shared<LangChainLMInvoker>(LangChainLMInvoker::Options{.model = model});
  // copy returns the base type, hence the cast; a null here would mean that the copy lost its
  // class.
  auto copy = std::dynamic_pointer_cast<LangChainLMInvoker>(source->copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->_plain_model, source->_plain_model);
  // Set on the copy alone. The source must keep its plain model although both record into the same
  // list, which the order of the two calls below makes visible.
  copy->set_tools(std::vector<qorv_inference::schema::LMTool>{weather_tool()});
  model->answers = {ai("a"), ai("b")};
  qorv_testing::run_loop(copy->invoke(std::string("Hi")));
  qorv_testing::run_loop(source->invoke(std::string("Hi")));
  ASSERT_EQ(model->calls.size(), 2u);
  EXPECT_EQ(model->calls[0].via, "tools");
  EXPECT_EQ(model->calls[1].via, "plain");
}


TEST(LangChainInvoker, AStreamCutAfterTextLeavesItsEventsWithoutAnEnd) {
  qorv_clients::ProviderError cut("langchain_core.exceptions.LangChainException", "cut");
  cut.error_code = Json("MODEL_RATE_LIMIT");
  auto model = scripted();
  // A retry is configured, but a stream that has delivered an event is not tried again.
  auto invoker = make(model, {.retry_config = Json{{"max_retries", 1}, {"timeout", 20.0}}});
  // The second stream would succeed, so a retry that should not happen would show as a missing
  // error and a second recorded call.
  model->streams = {{ai("Hel"), ai("lo")}, {ai("Hello")}};
  // The stream gives "Hel" and then fails, so "lo" is not delivered.
  model->stream_failures = {{1, std::make_exception_ptr(cut)}};
  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  EXPECT_THROW(qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options))),
               qorv_inference::exceptions::ProviderRateLimitError);
  EXPECT_EQ(model->calls.size(), 1u);
  const auto types = qorv_inference::schema::ResponseEventType();
  // The start and one piece of text went out, and no end follows. A reader of the events must not
  // wait for an end after a failed call.
  ASSERT_EQ(recorder.events->size(), 2u);
  EXPECT_EQ((*recorder.events)[0].type, types.start);
  EXPECT_EQ((*recorder.events)[1].value, "Hel");
  // Cut before any text: the retry runs and its block is the only one.
  model->stream_failures = {{0, std::make_exception_ptr(cut)}};
  // Assigning anew also drops the stream left unused above. The first stream fails before giving a
  // chunk and the second succeeds, which brings the count of calls from one to three.
  model->streams = {{}, {ai("Hello")}};
  Streamed s = stream_call(invoker);
  EXPECT_EQ(model->calls.size(), 3u);
  EXPECT_EQ(s.output.texts(), (std::vector<std::string>{"Hello"}));
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[2].type, types.end);
}

// ---- chunk addition ----

TEST(LangChainChunks, AdditionJoinsTextFragmentsUsageAndMetadata) {
  lc::AIMessage a = ai("ab", Json{{"input_tokens", 1}, {"input_token_details", Json{{"cache_read", 1}}}},
                       Json{{"finish_reason", "length"}, {"model_name", "m"}});
  a.tool_call_chunks = Json::array({Json{{"index", 0}, {"id", "c"}, {"name", "f"}, {"args", "{\"a\""}}});
  // Counts add up field by field, nested ones too: input 1 + 2 = 3 and cache_read 1 + 4 = 5. The
  // output count is in this chunk alone and is taken over as 3.
  lc::AIMessage b = ai("cd", Json{{"input_tokens", 2}, {"output_tokens", 3},
                                  {"input_token_details", Json{{"cache_read", 4}}}},
                       Json{{"finish_reason", "stop"}, {"model_name", nullptr}});
  // The fragment with index 0 joins the earlier one, whose id c stays although this one says
  // other. The fragment without an index matches nothing and becomes an entry of its own.
  b.tool_call_chunks = Json::array({Json{{"index", 0}, {"id", "other"}, {"name", nullptr}, {"args", ":1}"}},
                                    Json{{"args", "{}"}}});
  lc::AIMessage sum = a + b;
  EXPECT_EQ(sum.content, "abcd");
  EXPECT_EQ(sum.usage_metadata, (Json{{"input_tokens", 3},
                                      {"input_token_details", Json{{"cache_read", 5}}},
                                      {"output_tokens", 3}}));
  // A later value replaces an earlier one, but a null does not, so model_name stays m.
  EXPECT_EQ(sum.response_metadata, (Json{{"finish_reason", "stop"}, {"model_name", "m"}}));
  ASSERT_EQ(sum.tool_call_chunks.size(), 2u);
  EXPECT_EQ(sum.tool_call_chunks[0], (Json{{"index", 0}, {"id", "c"}, {"name", "f"}, {"args", "{\"a\":1}"}}));
  // Turns the joined fragments into tool calls and empties the fragment list. A missing id or name
  // becomes an empty string, and the arguments stay text; they are not parsed here.
  sum.read_tool_call_chunks();
  EXPECT_EQ(sum.tool_calls, Json::array({Json{{"id", "c"}, {"name", "f"}, {"args", "{\"a\":1}"}},
                                         Json{{"id", ""}, {"name", ""}, {"args", "{}"}}}));
  EXPECT_TRUE(sum.tool_call_chunks.empty());
  // A text after list parts joins the last text part.
  lc::AIMessage mixed = ai(Json::array({Json{{"type", "text"}, {"text", "x"}}})) + ai("y");
  EXPECT_EQ(mixed.content, Json::array({Json{{"type", "text"}, {"text", "xy"}}}));
  EXPECT_EQ(lc::content_text(mixed.content), "xy");
}

}  // namespace
}  // namespace langchain_lm_invoker_test
