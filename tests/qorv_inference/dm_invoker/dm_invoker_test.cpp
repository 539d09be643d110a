// BaseDMInvoker: construction, configuration layers, content checks, the span and the
// output assembly, driven by a provider whose answers come from a script.
#include "qorv_inference/dm_invoker/dm_invoker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/span_capture.hpp"

namespace dm_invoker_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::dm_invoker::BaseDMInvoker;
using qorv_inference::dm_invoker::BaseDMInvokerOptions;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::AttachmentType;
using qorv_inference::schema::DMAnswer;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMInput;
using qorv_inference::schema::DMList;
using qorv_inference::schema::DMObject;
using qorv_inference::schema::DMOutput;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::OrderedMap;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::URLAttachment;
namespace exceptions = qorv_inference::exceptions;

// Answers are read from {"answers": {name: answer}}; usage from "usage"; metadata as given.
class TestDMInvoker final : public BaseDMInvoker {
 public:
  // `builtin` becomes the provider's built-in configuration layer, and `images` lets state content
  // carry images; by default no attachment type is added.
  explicit TestDMInvoker(BaseDMInvokerOptions options, Json builtin = Json::object(),
                         bool images = false)
      : BaseDMInvoker(std::move(options)), builtin_(std::move(builtin)) {
    if (images) _supported_state_attachments = {AttachmentType::IMAGE};
    // This runs in the constructor's body because by then `builtin_` is initialised and virtual
    // calls reach this class's overrides. Neither holds while the base constructor is running.
    finish_construction();
  }
  std::string class_name() const override { return "TestDMInvoker"; }
  void _build_config() override { _builtin_config = builtin_; }

  // The input is recorded before the answer is assembled, so `received` shows the call even when
  // reading the answer fails. `_process_output` belongs to the base and gets its parts from the
  // hooks below.
  Task<DMOutput> _invoke(const DMInput& input) override {
    received.push_back(input);
    co_return _process_output(response);
  }
  OrderedMap<DMAnswer> _process_answers(const Json& r) const override {
    OrderedMap<DMAnswer> out;
    // A missing "answers" member throws here, and so does an answer that `dm_answer_from_json`
    // refuses.
    for (const auto& [name, answer] : r.at("answers").items()) {
      out.set(name, qorv_inference::schema::dm_answer_from_json(answer));
    }
    return out;
  }
  // Usage is scripted as a pair, input tokens first: [12, 3] means 12 in and 3 out. Without the
  // member there is no usage at all, which is not the same as zero tokens.
  std::optional<qorv_inference::schema::TokenUsage> _process_usage(const Json& r) const override {
    if (!r.contains("usage")) return std::nullopt;
    return qorv_inference::schema::TokenUsage{.input_tokens = r["usage"][0],
                                              .output_tokens = r["usage"][1]};
  }
  Json _process_metadata(const Json& r) const override { return r.value("metadata", Json::object()); }

  // The default script answers the one question that `urgent()` asks, so a test that sets no
  // response of its own gets a complete output. Tests replace it between construction and the
  // call.
  Json response = {{"answers", {{"urgent", {{"type", "noul"}, {"noul", 0.9}}}}}};
  // One entry per call that got as far as the provider, with the hyperparameters already merged.
  // Empty means the call was stopped earlier.
  std::vector<DMInput> received;

 private:
  Json builtin_;
};

// Passing `std::nullopt` leaves the model without a name, which changes the span's name and
// attributes.
BaseDMInvokerOptions options_for(std::optional<std::string> name = "decider") {
  BaseDMInvokerOptions options;
  options.model_id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  options.model_id.name = std::move(name);
  return options;
}

OrderedMap<DMQuestion> urgent() { return {{"urgent", DMQuestion::noul(DMContent("Urgent?"))}}; }

// Each call gets its own `io_context`, so an invoker can be used for several runs in a row without
// sharing a loop between them.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task));
}

// Keeps the exception as a pointer so that a test can examine its type as well as its text. A task
// that succeeds gives null.
std::exception_ptr failure_of(boost::asio::awaitable<DMOutput> task) {
  try {
    run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Other exception types pass through and fail the test. The marker text for "nothing thrown" lets
// one string comparison cover both outcomes. It also unwraps a stored exception when `f` rethrows
// it.
std::string value_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const qorv_core::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

TEST(BaseDMInvoker, ConstructionLogsTheBetaNoticeAndBuildsItsSettings) {
  // The capture has to be open before the invoker is built, since the messages checked here are
  // logged during construction.
  qorv_core::LogCapture logs;
  auto options = options_for();
  // An empty object still counts as a given client_config and is enough to draw the warning.
  options.client_config = Json::object();
  TestDMInvoker invoker(options);
  const auto infos = logs.texts("TestDMInvoker", qorv_core::LogLevel::INFO);
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0],
            "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the "
            "future.\nPlease exercise caution when using it in production environments.");
  EXPECT_EQ(logs.texts("TestDMInvoker", qorv_core::LogLevel::WARNING),
            (std::vector<std::string>{"client_config lifecycle settings are not applied by "
                                      "'TestDMInvoker' because it does not use "
                                      "PersistentClientMixin."}));
  // The options set no retry configuration, so the timeout and the single error translator are
  // what construction supplies by itself.
  EXPECT_EQ(invoker.retry_config().timeout, 30.0);
  EXPECT_EQ(invoker.retry_config().error_translators.size(), 1U);
  EXPECT_EQ(invoker.model_id(), "openai/decider");
  EXPECT_EQ(invoker.model_provider(), "openai");
}

TEST(BaseDMInvoker, NoQuestionsIsRefusedBeforeAnything) {
  qorv_testing::SpanCapture spans;
  TestDMInvoker invoker(options_for());
  // Opened after construction on purpose: the beta notice is already out, so an empty capture
  // means that the refused call itself logged nothing.
  qorv_core::LogCapture logs;
  const auto error = failure_of(invoker.invoke(DMContent("x"), {}));
  EXPECT_EQ(value_error([&] { std::rethrow_exception(error); }),
            "`questions` must contain at least one question.");
  EXPECT_TRUE(logs.records("TestDMInvoker").empty());
  EXPECT_TRUE(spans.spans().empty());
}

// There are three layers. The built-in one lies at the bottom, and on top of it goes either the
// defaults or the call's own options, never both.
TEST(BaseDMInvoker, ConfigurationLayersNeverMergeDefaultsWithCallOptions) {
  qorv_core::LogCapture logs;
  auto options = options_for();
  options.default_hyperparameters = Json{{"a", 1}};
  TestDMInvoker invoker(options, Json{{"x", "builtin"}});
  run(invoker.invoke(DMContent("s"), urgent()));
  // Giving {"b": 2} discards the default "a" altogether, although the two keys do not clash.
  run(invoker.invoke(DMContent("s"), urgent(), Json{{"b", 2}}));
  // An empty object is a choice too: it switches the defaults off and leaves just the built-in
  // "x". Passing nothing, as in the first call, keeps them.
  run(invoker.invoke(DMContent("s"), urgent(), Json::object()));
  run(invoker.invoke(DMContent("s"), urgent(), Json{{"x", "mine"}}));
  ASSERT_EQ(invoker.received.size(), 4U);
  EXPECT_EQ(*invoker.received[0].hyperparameters, (Json{{"x", "builtin"}, {"a", 1}}));
  EXPECT_EQ(*invoker.received[1].hyperparameters, (Json{{"x", "builtin"}, {"b", 2}}));
  EXPECT_EQ(*invoker.received[2].hyperparameters, (Json{{"x", "builtin"}}));
  EXPECT_EQ(*invoker.received[3].hyperparameters, (Json{{"x", "mine"}}));
  // Four calls give one warning, because only the last one replaces a built-in key; "a" and "b"
  // are merely added.
  EXPECT_EQ(logs.texts("TestDMInvoker", qorv_core::LogLevel::WARNING),
            (std::vector<std::string>{"The following config keys will overwrite the builtin "
                                      "config: {'x'}. Please note that this may alter the "
                                      "behavior defined during init time."}));
}

TEST(BaseDMInvoker, AttachmentsAreCheckedWhereverTheyStand) {
  TestDMInvoker invoker(options_for(), Json::object(), /*images=*/true);
  // The checks go by MIME type: "image/png" counts as an image and "application/pdf" as a
  // document.
  const AttachmentPtr png = std::make_shared<const Attachment>("d", "a.png", "image/png", "png");
  const AttachmentPtr pdf =
      std::make_shared<const Attachment>("d", "a.pdf", "application/pdf", "pdf");
  const AttachmentPtr no_slash = std::make_shared<const Attachment>("d", "a", "image", "bin");
  const AttachmentPtr url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/a.png"}, {"mime_type", "image/png"}});
  EXPECT_EQ(value_error([&] { invoker._validate_content(DMContent(DMObject{{"photo", png}})); }),
            "<no ValueError>");
  // The document sits inside an object inside a list, so the check has to walk nested content to
  // find it.
  EXPECT_EQ(value_error([&] {
              invoker._validate_content(DMContent(DMList{"text", DMObject{{"doc", pdf}}}));
            }),
            "Unsupported attachment type in state content: document. Supported types: image.");
  // The second argument marks the content as a question's. The same image that passes as state is
  // refused there.
  EXPECT_EQ(value_error([&] { invoker._validate_content(DMContent(png), true); }),
            "The 'TestDMInvoker' does not support attachments in question content: image.");
  // URL attachments have a supported set of their own. Allowing inline images does not extend it,
  // hence "None" for an image type that was accepted above.
  EXPECT_EQ(value_error([&] { invoker._validate_content(DMContent(url)); }),
            "Unsupported URL attachment type in state content: image. Supported types: None.");
  // A MIME type without a subtype is reported as malformed, even though its text is the name of a
  // supported type.
  EXPECT_EQ(value_error([&] { invoker._validate_content(DMContent(no_slash)); }),
            "Attachment MIME type must have a valid type/subtype: 'image'.");
  // Through invoke: a criteria entry is checked too, and nothing is sent.
  OrderedMap<DMQuestion> questions = {
      {"q", DMQuestion::choice(DMContent("Which?"), {{"a", DMContent(png)}, {"b", std::nullopt}})}};
  // The question's text is plain, so the refusal can only come from the image under "a". Entry "b"
  // has no content to check.
  const auto error = failure_of(invoker.invoke(DMContent("s"), questions));
  EXPECT_EQ(value_error([&] { std::rethrow_exception(error); }),
            "The 'TestDMInvoker' does not support attachments in question content: image.");
  EXPECT_TRUE(invoker.received.empty());
}

TEST(BaseDMInvoker, SpanCarriesTheCallItsUsageAndMetadata) {
  qorv_testing::SpanCapture spans;
  TestDMInvoker invoker(options_for());
  invoker.response["usage"] = {12, 3};
  invoker.response["metadata"] = {{"provider", "Groq"}, {"is_byok", 1}};
  // The caller's extra attributes try to take over the operation name and to add an array. The
  // call's own value wins and "tags" does not appear on the span.
  const DMOutput out = run(invoker.invoke(DMContent("s"), urgent(), std::nullopt,
                                          Json{{"gen_ai.operation.name", "x"}, {"tags", {1}}}));
  ASSERT_TRUE(out.duration.has_value());
  EXPECT_GE(*out.duration, 0.0);
  // The span is named after the operation and the model, here "decisions" plus "decider".
  const auto span = spans.only("decisions decider");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("gen_ai.operation.name")), "decisions");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("qorv.response.provider.name")), "Groq");
  EXPECT_FALSE(span.attributes.contains("qorv.response.is_byok"));  // 1 is no boolean
  EXPECT_EQ(std::get<std::int64_t>(*span.attributes.find("gen_ai.usage.input_tokens")), 12);
  EXPECT_FALSE(span.attributes.contains("tags"));

  TestDMInvoker unnamed(options_for(std::nullopt));
  // A genuine boolean, in contrast to the 1 above. It is false so that the test also tells a
  // recorded false from an absent attribute.
  unnamed.response["metadata"] = {{"is_byok", false}};
  run(unnamed.invoke(DMContent("s"), urgent()));
  // Both spans are in the same capture. Without a model name only the operation is left as the
  // span's name.
  const auto bare = spans.only("decisions");
  EXPECT_FALSE(bare.attributes.contains("gen_ai.request.model"));
  EXPECT_EQ(std::get<bool>(*bare.attributes.find("qorv.response.is_byok")), false);
}

TEST(BaseDMInvoker, AnAnswerThatCannotBeReadIsARuntimeErrorWithItsCause) {
  qorv_testing::SpanCapture spans;
  TestDMInvoker invoker(options_for());
  // The 7 is valid JSON but is refused as a noul value, so the failure arises while the answer is
  // being read, after the provider has replied.
  invoker.response = {{"answers", {{"urgent", {{"type", "noul"}, {"noul", 7}}}}}};
  const auto error = failure_of(invoker.invoke(DMContent("s"), urgent()));
  const auto* invoker_error = exceptions::as_invoker_error(error);
  ASSERT_NE(invoker_error, nullptr);
  EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
  EXPECT_NE(std::string(invoker_error->what()).find("Failed to parse decisions model output."),
            std::string::npos);
  // The original exception stays attached as the cause, so wrapping it does not lose the reason.
  EXPECT_TRUE(invoker_error->error());
  // The span records the type of the wrapping error, not that of its cause.
  EXPECT_EQ(std::get<std::string>(*spans.only("decisions decider").attributes.find("error.type")),
            "InvokerRuntimeError");
}

TEST(BaseDMInvoker, UnansweredQuestionsAreNamedInTheMetadataAndTheLog) {
  qorv_core::LogCapture logs;
  TestDMInvoker invoker(options_for());
  OrderedMap<DMQuestion> questions = urgent();
  // The script still answers only "urgent", so "team" is asked and gets no reply.
  questions.set("team", DMQuestion::choice(DMContent("Team?"), {{"a", std::nullopt}}));
  const DMOutput out = run(invoker.invoke(DMContent("s"), questions));
  // A partial answer is not a failure: what did arrive is returned, and the gap is reported beside
  // it.
  EXPECT_EQ(out.answers.size(), 1U);
  EXPECT_EQ(out.metadata["unanswered_questions"], (Json{"team"}));
  EXPECT_TRUE(logs.contains("The decision model left questions unanswered: 'team'."));
}

}  // namespace dm_invoker_test
