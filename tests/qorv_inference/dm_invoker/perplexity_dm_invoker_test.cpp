// The Perplexity decision-model invoker over the wire: the request body byte for byte,
// answers with score levels, usage, malformed answers and the common HTTP status table.
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace perplexity_dm_invoker_test {

using qorv_core::Json;
using qorv_inference::dm_invoker::PerplexityDMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::ChoiceAnswer;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMList;
using qorv_inference::schema::DMObject;
using qorv_inference::schema::DMOutput;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::DMValue;
using qorv_inference::schema::NoulAnswer;
using qorv_inference::schema::OrderedMap;
using qorv_inference::schema::ScoreAnswer;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// One of the bodies the tests answer with (tests/fixtures/perplexity/answers.json).
std::string answer_named(const std::string& name) {
  return fixture_body("perplexity/answers.json", name);
}

// The base URL is the bare server root; the invoker adds all of `/v1/decisions`. The OpenAI
// options, by contrast, carry `/v1` in the base URL.
PerplexityDMInvoker::Options options_for(const ScriptedHttpServer& server) {
  PerplexityDMInvoker::Options options;
  options.model_name = "pplx-decider-v1-27b";
  options.api_key = qorv_core::Secret("px-key");
  options.model_kwargs = Json{{"base_url", server.url("")}};
  options.client_config = qorv_testing::trusting_client_config();
  return options;
}

// Answers one call with `answer` under status 200 and returns the parsed output. The server and
// the invoker live until `run_loop` has returned, and the result is handed back by value.
DMOutput invoke_with(const std::string& answer,
                     OrderedMap<DMQuestion> questions = {{"a", DMQuestion::noul("A?")}}) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, answer)}}, {.tls = true});
  PerplexityDMInvoker invoker(options_for(server));
  return qorv_testing::run_loop(invoker.invoke(DMContent("s"), std::move(questions)));
}

// The counterpart for calls that should fail. It returns the exception pointer, which keeps the
// exception alive after the local server and invoker are gone, so callers should hold on to it
// while they inspect the error.
std::exception_ptr error_with(const ScriptedResponse& response) {
  ScriptedHttpServer server({{.response = response}}, {.tls = true});
  PerplexityDMInvoker invoker(options_for(server));
  return qorv_testing::run_loop_error(
      invoker.invoke(DMContent("s"), {{"a", DMQuestion::noul("A?")}}));
}

TEST(PerplexityDMInvokerWire, TheRequestBodyByteForByte) {
  const AttachmentPtr png =
      std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/decisions",
        .check =
            [](const ReceivedRequest& r) {
              // The check captures nothing, since the expected body is read inside it. The fixture
              // is parsed and dumped again, so its own layout is free, but the body's key order
              // and spacing have to match exactly.
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer px-key");
              // The compact text of the recorded request.
              EXPECT_EQ(r.body, fixture_json("perplexity/every_question.request.json").dump());
            },
        .response = ScriptedResponse::json(200, answer_named("none"))}},
      {.tls = true});
  PerplexityDMInvoker invoker(options_for(server));
  // The ids run b, a, c, d, so a body that sorted them would not match the text. "b" has an empty
  // criteria map where "d" has none, "a" has a list as instructions and one option without a
  // description, and "c" is a score.
  OrderedMap<DMQuestion> questions = {
      {"b", DMQuestion::noul("B?", qorv_inference::schema::DMCriteriaMap{})},
      {"a", DMQuestion::choice(DMContent(DMList{"Which", "one?"}),
                               {{"x", DMContent("X")}, {"y", std::nullopt}})},
      {"c", DMQuestion::score("C?", {DMContent("low"), DMContent("high")})},
      {"d", DMQuestion::noul("D?")}};
  // An image and a mixed list inside an object. The hyperparameters below include `model`, a field
  // the options set too, so the recorded body also settles which value is sent.
  const DMContent state = DMObject{{"photo", png}, {"notes", DMList{"text", 2}}};
  (void)qorv_testing::run_loop(
      invoker.invoke(state, std::move(questions), Json{{"model", "override"}, {"seed", 1}}));
  server.verify();
}

TEST(PerplexityDMInvokerWire, AStateThatIsOneImageIsSentAsAOneElementList) {
  // One byte encodes to `AQ==`, so this also covers base64 padding, which the three-byte image
  // does not need.
  const AttachmentPtr png = std::make_shared<const Attachment>("\x01", "p.png", "image/png", "png");
  ScriptedHttpServer server(
      {{.check =
            [](const ReceivedRequest& r) {
              // Parsed on both sides, as the point is the shape of the state and not the exact
              // text.
              EXPECT_EQ(
                  Json::parse(r.body)["state"],
                  Json::parse(
                      R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AQ=="}}])"));
            },
        .response = ScriptedResponse::json(200, answer_named("a_certain"))}},
      {.tls = true});
  PerplexityDMInvoker invoker(options_for(server));
  const DMOutput out =
      qorv_testing::run_loop(invoker.invoke(DMContent(png), {{"a", DMQuestion::noul("A?")}}));
  // The upper bound itself, 1.0, is a valid value.
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("a")).noul, 1.0);
  EXPECT_EQ(out.metadata, Json::object());
  server.verify();
}

TEST(PerplexityDMInvokerWire, AnswersOfEveryTypeWithScoreLevelsAsIntegers) {
  // The reply holds one answer of each type, so the questions match it by id and kind.
  const DMOutput out = invoke_with(
      read_fixture("perplexity/every_type.json"),
      {{"n", DMQuestion::noul("N?")},
       {"c", DMQuestion::choice("C?", {{"x", std::nullopt}, {"y", std::nullopt}})},
       {"s", DMQuestion::score("S?", {DMContent("poor"), DMContent("fair"), DMContent("ok"),
                                      DMContent("good"), DMContent("great")})}});
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("n")).noul, 0.25);
  EXPECT_EQ(std::get<ChoiceAnswer>(out.answers.at("c")).probabilities.at("y"), 0.1);
  const auto& score = std::get<ScoreAnswer>(out.answers.at("s"));
  // Five criteria give levels 1 to 5, so "great", the fifth, is at key 5. JSON object keys are
  // strings, so the parser has to turn "5" into the integer used here.
  EXPECT_EQ(score.legend.at(5), DMValue("great"));
  EXPECT_EQ(score.probabilities.at(1), 0.5);
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 7);
  EXPECT_EQ(out.token_usage->output_tokens, 3);
  // The totals are known but no breakdown is, and the details stay empty instead of being filled
  // with zeros.
  EXPECT_FALSE(out.token_usage->input_token_details);
  EXPECT_FALSE(out.token_usage->output_token_details);
}

TEST(PerplexityDMInvokerWire, UsageFromWhateverTheReplyHolds) {
  struct Case {
    std::string usage;
    // The token counts expected from the reply, where 0 stands for anything missing or null.
    std::int64_t input;
    std::int64_t output;
  };
  // `usage`: the entry of perplexity/answers.json.
  const std::vector<Case> cases = {{"no_usage", 0, 0},
                                   {"null_usage", 0, 0},
                                   {"empty_usage", 0, 0},
                                   {"input_only", 12, 0},
                                   {"null_input", 0, 0}};
  for (const auto& c : cases) {
    const DMOutput out = invoke_with(answer_named(c.usage));
    // Usage is present even when the reply has none, so callers get zeros and not an empty
    // optional.
    ASSERT_TRUE(out.token_usage) << c.usage;
    EXPECT_EQ(out.token_usage->input_tokens, c.input) << c.usage;
    EXPECT_EQ(out.token_usage->output_tokens, c.output) << c.usage;
  }
}

TEST(PerplexityDMInvokerWire, MalformedRepliesFailWithFailedToParse) {
  // Faults at several depths: the reply itself, the answers, the fields of one answer, and the
  // usage. Absent usage counts as zero in the test above, but usage of the wrong shape or with a
  // negative count fails the whole call.
  const std::vector<std::string> bodies = {
      "answer_a_list",      "answer_a_text", "refusal",      "no_type",        "extra_field",
      "legend_not_a_level", "no_answers",    "usage_a_list", "negative_usage", "a_list",
  };
  for (const auto& body : bodies) {
    const auto error = error_with(ScriptedResponse::json(200, answer_named(body)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << body;
    EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError") << body;
    // The full message with the invoker's name in front, compared exactly, so details of the fault
    // may not leak into it; they belong to the wrapped cause.
    EXPECT_EQ(invoker_error->message(),
              "[PerplexityDMInvoker] Failed to parse decisions model output.")
        << body;
    EXPECT_TRUE(invoker_error->error()) << body;
  }
  // The cause names what was wrong with the answer.
  const auto error = error_with(ScriptedResponse::json(200, answer_named("answer_a_list")));
  // The rethrow leaves the block by exception in any case, so no FAIL is needed; a cause of
  // another type escapes the handler and fails the test.
  try {
    std::rethrow_exception(exceptions::as_invoker_error(error)->error());
  } catch (const qorv_core::TypeError& e) {
    EXPECT_EQ(e.message(), "The Decisions answer is not an object.");
  }
}

TEST(PerplexityDMInvokerWire, StatusesThroughTheCommonTable) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
  };
  // The last case has a successful status but a body that is not JSON. It ends as an invoker error
  // and not a provider error, because the status table has nothing to object to.
  std::vector<Case> cases = {
      {ScriptedResponse::json(401, fixture_body("perplexity/errors.json", "bad_key")),
       "ProviderAuthError"},
      {ScriptedResponse::json(429, fixture_body("perplexity/errors.json", "rate_limit")),
       "ProviderRateLimitError"},
      {ScriptedResponse::json(500, fixture_body("perplexity/errors.json", "server")),
       "ProviderInternalError"},
      {ScriptedResponse::text(200, "<html>"), "InvokerRuntimeError"},
  };
  for (auto& c : cases) {
    const auto error = error_with(c.response);
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

TEST(PerplexityDMInvokerConstruction, KeyAndClientSettings) {
  ::unsetenv("PERPLEXITY_API_KEY");
  PerplexityDMInvoker::Options none;
  none.model_name = "pplx";
  // An empty key together with the cleared variable means there is no key from either source.
  none.api_key = qorv_core::Secret("");
  try {
    PerplexityDMInvoker invoker(none);
    // Reached if the constructor does not throw; without it the test would pass silently.
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "If `api_key` is not provided, the `PERPLEXITY_API_KEY` environment variable "
                 "must be set.");
  }
  ::setenv("PERPLEXITY_API_KEY", "env-px", 1);
  // The same options, still with the empty key, now work because the variable is set.
  none.model_kwargs = Json{{"timeout", 3.0}};
  PerplexityDMInvoker invoker(none);
  ::unsetenv("PERPLEXITY_API_KEY");
  EXPECT_EQ(invoker.model_id(), "perplexity/pplx");
  // Exactly what was passed in: unlike the OpenRouter invoker, no default base URL shows up among
  // the client settings.
  EXPECT_EQ(invoker.client_kwargs(), (Json{{"timeout", 3.0}}));
  // The variable is gone again, so a key is set here; otherwise the constructor could fail for the
  // missing key and not for `verify`.
  none.api_key = qorv_core::Secret("k");
  none.model_kwargs = Json{{"verify", false}};
  // Turning off certificate checks through the settings is refused at construction, with a
  // TypeError and not the ValueError used for a missing key.
  EXPECT_THROW(PerplexityDMInvoker rejected(none), qorv_core::TypeError);
  // Wrapping one side in `std::string` makes this a comparison of text, and it keeps the two
  // constants in step if one of them is edited.
  EXPECT_EQ(qorv_inference::dm_invoker::PERPLEXITY_API_DECISIONS_ENDPOINT,
            std::string(qorv_inference::dm_invoker::PERPLEXITY_API_BASE_URL) + "/v1/decisions");
}

}  // namespace perplexity_dm_invoker_test
