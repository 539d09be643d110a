// The OpenAI decision-model invoker: the request it sends for states and questions, the
// answers and usage it reads back, over the wire against the loopback server.
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openai_dm_invoker_test {

using qorv_core::Json;
using qorv_inference::dm_invoker::OpenAIDMInvoker;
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
using qorv_inference::schema::RefusalAnswer;
using qorv_inference::schema::ScoreAnswer;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// Builds an image whose three bytes encode to `AQID` in base64, the text the format test expects.
// `options` is attached as kwargs for the OPENAI provider; the null default attaches nothing, so a
// plain image carries no provider settings.
AttachmentPtr png(std::string name, Json options = nullptr) {
  auto a = std::make_shared<Attachment>("\x01\x02\x03", std::move(name), "image/png", "png");
  if (!options.is_null()) a->with_kwargs(qorv_inference::schema::ModelProvider::OPENAI, options);
  return a;
}

// Without a server the options carry no base URL and no client config, which is enough for tests
// that call the formatting methods and send nothing. With a server, the base URL already ends in
// `/v1`, so the invoker has to add just `/decisions` to reach the scripted target.
OpenAIDMInvoker::Options options_for(const ScriptedHttpServer* server = nullptr) {
  OpenAIDMInvoker::Options options;
  options.model_name = "decider-1";
  options.api_key = qorv_core::Secret("sk-dm");
  if (server) {
    options.model_kwargs = Json{{"base_url", server->url("/v1")}};
    options.client_config = qorv_testing::trusting_client_config();
  }
  return options;
}

// Turns a thrown ValueError into its text so a test can compare the whole message. If `f` returns
// normally the marker string comes back instead, and the comparison fails with readable output. An
// exception of another type passes through to the test.
std::string value_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const qorv_core::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

TEST(OpenAIDMInvokerWire, OneRequestCarriesTheStateAndEveryQuestion) {
  // Declared before the server because the check below captures it by reference; locals are
  // destroyed in reverse order, so it outlives the server that holds the callback.
  const Json expected_body = fixture_json("openai_dm/full.request.json");
  const std::string answer = read_fixture("openai_dm/full.json");
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1/decisions",
                              .check =
                                  [&](const ReceivedRequest& r) {
                                    // Both sides are parsed Json, so whitespace in the fixture or
                                    // the body plays no part here. The Perplexity test compares
                                    // raw text instead.
                                    EXPECT_EQ(Json::parse(r.body), expected_body);
                                    EXPECT_EQ(r.headers.get("Authorization").value_or(""),
                                              "Bearer sk-dm");
                                  },
                              .response = ScriptedResponse::json(200, answer)}},
                            {.tls = true});
  auto options = options_for(&server);
  // The call below passes just a state and questions, so these defaults are the sole source of
  // hyperparameters for this request.
  options.default_hyperparameters = Json{{"temperature", 0}};
  OpenAIDMInvoker invoker(std::move(options));
  OrderedMap<DMQuestion> questions;
  // The criteria are given with "false" before "true", and both have text, so both have to be
  // folded into the instructions.
  questions.set("urgent", DMQuestion::noul(DMContent("Is it urgent?"),
                                           qorv_inference::schema::DMCriteriaMap{
                                               {"false", DMContent("cosmetic")},
                                               {"true", DMContent("users are blocked")}}));
  // Two ways of leaving an option undescribed: "ops" has no description at all, "web" has an empty
  // one.
  questions.set("team", DMQuestion::choice(DMContent("Which team?"),
                                           {{"ops", std::nullopt}, {"web", DMContent("")}}));
  questions.set("severity",
                DMQuestion::score(DMContent("How bad?"), {DMContent("low"), DMContent("high")}));
  // The state mixes an object holding text and an image with a bare string after it. The escaped
  // bytes are the UTF-8 form of an accented letter; the space after `\xa9` ends the escape, where
  // a hex digit would have been swallowed into it.
  const DMContent state =
      DMList{DMObject{{"ticket", "Caf\xc3\xa9 down"}, {"shot", png("s.png", {{"detail", "high"}})}},
             "extra note"};
  const DMOutput out = qorv_testing::run_loop(invoker.invoke(state, questions));
  server.verify();
  // `std::get` throws if the answer came back as another type, so this line checks the kind of
  // answer as well as its value.
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("urgent")).noul, 0.8);
  const auto& team = std::get<ChoiceAnswer>(out.answers.at("team"));
  EXPECT_EQ(team.choice, "ops");
  // A choice may come without a confidence; the field then stays empty while the probabilities are
  // still filled in.
  EXPECT_FALSE(team.confidence.has_value());
  EXPECT_EQ(team.probabilities.at("web"), 0.3);
  const auto& severity = std::get<ScoreAnswer>(out.answers.at("severity"));
  // Levels count from 1 in the order of the criteria: "low" is level 1 and "high" is level 2. A
  // score of 2 therefore means "high", and its probability is found under key 2, not index 1.
  EXPECT_EQ(severity.score, 2);
  EXPECT_EQ(severity.legend.at(1), DMValue("low"));
  EXPECT_EQ(severity.probabilities.at(2), 0.8);
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(out.token_usage.has_value());
  EXPECT_EQ(out.token_usage->input_tokens, 100);
  // The details split the totals: 60 of the 100 input tokens are counted as uncached.
  EXPECT_EQ(out.token_usage->input_token_details->uncached_tokens, 60);
  EXPECT_EQ(out.token_usage->output_token_details->response_tokens, 15);
  // Valid usage leaves no trace in the metadata; the `qorv.usage` keys appear when usage is
  // rejected, as the refusal test shows.
  EXPECT_EQ(out.metadata, Json::object());
}

TEST(OpenAIDMInvokerFormat, StatesBecomeTextAndImageParts) {
  OpenAIDMInvoker invoker(options_for());
  // Flattens the content of the first input message to strings that are easy to compare. A text
  // part gives its text; a part without one is shown as `<image ` plus its URL. That is this
  // helper's own notation, separate from the numbered `<image #2: ...>` placeholders the invoker
  // writes into text.
  auto texts = [&](const DMContent& state) {
    std::vector<std::string> out;
    const Json input = invoker._format_state(state);
    for (const auto& part : input[0]["content"]) {
      out.push_back(part.value("text", "<image " + part.value("image_url", "") + ">"));
    }
    return out;
  };
  // An empty string still counts as a part, and an empty object becomes the text `{}`. Neither
  // triggers the error for a state without parts, unlike the empty list further down.
  EXPECT_EQ(texts(DMContent("")), (std::vector<std::string>{""}));
  EXPECT_EQ(texts(DMContent(DMObject{})), (std::vector<std::string>{"{}"}));
  // Each list element becomes its own part. Strings go in without quotes, other scalars as their
  // JSON text, and 1.0 keeps its decimal so it stays distinct from the integer 1.
  EXPECT_EQ(texts(DMContent(DMList{1, nullptr, true, 2.5, "x", 1.0})),
            (std::vector<std::string>{"1", "null", "true", "2.5", "x", "1.0"}));
  // Nested lists are flattened depth first, so the nesting itself does not reach the model.
  EXPECT_EQ(texts(DMContent(DMList{"a", DMList{"b", DMList{"c"}}})),
            (std::vector<std::string>{"a", "b", "c"}));
  // Placeholders count every image of the state, in order.
  const auto parts =
      texts(DMContent(DMList{png("a.png"), DMObject{{"list", DMList{png("b.png"), png("c.png")}},
                                                    {"inner", DMObject{{"d", png("d.png")}}}}}));
  // Five parts: the image a.png, one text for the whole object, and the three images inside that
  // object. The size is asserted first because `parts[1]` is indexed next.
  ASSERT_EQ(parts.size(), 5U);
  // Numbering runs over the whole state, not per object: a.png stands outside the object yet takes
  // number 1, so the first image within the object is number 2. Restarting the count would make a
  // placeholder point at the wrong picture.
  EXPECT_NE(parts[1].find("<image #2: b.png>"), std::string::npos);
  EXPECT_NE(parts[1].find("<image #3: c.png>"), std::string::npos);
  EXPECT_NE(parts[1].find("<image #4: d.png>"), std::string::npos);
  // Flattening a list that holds nothing but an empty list leaves no part, and that is refused
  // before a request could be built.
  EXPECT_EQ(value_error([&] { invoker._format_state(DMContent(DMList{DMList{}})); }),
            "State must contain at least one input part.");
  // The refusal is by media type, and the message names the type it was given.
  const AttachmentPtr pdf = std::make_shared<Attachment>("x", "a.pdf", "application/pdf", "pdf");
  EXPECT_EQ(value_error([&] { OpenAIDMInvoker::_format_attachment(pdf); }),
            "OpenAIDMInvoker only supports image attachments, got 'application/pdf'.");
  // The attachment's own `type` option must not replace the part type: "x" gives way to
  // `input_image`, while `detail` is passed on.
  const Json image =
      OpenAIDMInvoker::_format_attachment(png("o.png", {{"type", "x"}, {"detail", "low"}}));
  // Comparing the dumped text pins the order of the keys too, which a comparison of Json values
  // need not do.
  EXPECT_EQ(image.dump(),
            R"({"type":"input_image","detail":"low","image_url":"data:image/png;base64,AQID"})");
}

TEST(OpenAIDMInvokerFormat, QuestionsFoldCriteriaAndRefuseWhatIsNotText) {
  OpenAIDMInvoker invoker(options_for());
  // Formats one noul question and returns its instructions, the field into which the criteria are
  // folded as extra text.
  auto noul = [&](std::string instructions, qorv_inference::schema::DMCriteriaMap criteria) {
    return invoker
        ._format_question(
            "q", DMQuestion::noul(DMContent(std::move(instructions)), criteria))["instructions"]
        .get<std::string>();
  };
  EXPECT_EQ(noul("Q?", {}), "Q?");
  // Criteria follow the question after a blank line.
  EXPECT_EQ(noul("Q?", {{"true", DMContent("yes")}}), "Q?\n\nAnswer true if: yes");
  // A criterion without a value is skipped, so the "false" line comes directly after the question
  // with no gap for the missing one.
  EXPECT_EQ(noul("Q?", {{"true", std::nullopt}, {"false", DMContent("no")}}),
            "Q?\n\nAnswer false if: no");
  // Empty criteria are treated like absent ones: no "Answer true if:" with nothing after it, and
  // no trailing blank line.
  EXPECT_EQ(noul("Q?", {{"true", DMContent("")}, {"false", DMContent("")}}), "Q?");
  // With empty instructions the separator is dropped as well, so the text does not start with a
  // blank line.
  EXPECT_EQ(noul("", {{"true", DMContent("yes")}}), "Answer true if: yes");
  // Criteria become part of a sentence, so structured content is refused and not serialized into
  // it.
  EXPECT_EQ(value_error([&] {
              noul("Q?", {{"true", DMContent(DMObject{{"a", 1}})}});
            }),
            "Noul criteria must be strings.");
  // The Perplexity invoker accepts a list as instructions; this one needs a single string, because
  // criteria are appended to it.
  EXPECT_EQ(value_error([&] {
              invoker._format_question("q", DMQuestion::noul(DMContent(DMList{"a", "b"})));
            }),
            "Question instructions must be a string.");
  EXPECT_EQ(value_error([&] {
              invoker._format_question(
                  "q", DMQuestion::choice(DMContent("Q"), {{"a", DMContent(DMList{"x"})}}));
            }),
            "Choice descriptions must be strings.");
  // The check is on the type, not on the content: even an empty list is refused, whereas an empty
  // string passes for the other question kinds above.
  EXPECT_EQ(value_error([&] {
              invoker._format_question("q",
                                       DMQuestion::score(DMContent("Q"), {DMContent(DMList{})}));
            }),
            "Score criteria must be strings.");
}

TEST(OpenAIDMInvokerOutput, AnswersThatCannotBeReadFailTheParseWithTheirCause) {
  struct Case {
    std::string answers;  // the entry of openai_dm/answers.json
    // A piece of text the cause has to contain. An empty string is found in every message, so for
    // those cases the test asks just that a cause exists and can be rethrown.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"unknown_type", "The answer has an unknown type: noul"},
      {"no_name", "Answer does not contain a question name."},
      {"score_without_label", "label"},
      {"null_probabilities", ""},
      {"probability_over_one", ""},
  };
  for (const auto& c : cases) {
    // The status is 200 throughout, so each failure comes from reading the answers and not from
    // the translation of HTTP errors. A fresh server per case keeps the scripts apart.
    ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                    200, fixture_body("openai_dm/answers.json", c.answers))}},
                              {.tls = true});
    OpenAIDMInvoker invoker(options_for(&server));
    OrderedMap<DMQuestion> questions = {{"q", DMQuestion::noul(DMContent("Q?"))}};
    const auto error = qorv_testing::run_loop_error(invoker.invoke(DMContent("s"), questions));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    // This ASSERT leaves the whole test, so later cases do not run after it fails; the streamed
    // fixture entry tells which case stopped it.
    ASSERT_NE(invoker_error, nullptr) << c.answers;
    EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
    // The outer message is the same for all cases; what differs is the wrapped exception examined
    // below.
    EXPECT_NE(std::string(invoker_error->what()).find("Failed to parse decisions model output."),
              std::string::npos);
    // Has to hold before the rethrow, since `std::rethrow_exception` on a null pointer is
    // undefined.
    ASSERT_TRUE(invoker_error->error());
    try {
      std::rethrow_exception(invoker_error->error());
    } catch (const std::exception& cause) {
      EXPECT_NE(std::string(cause.what()).find(c.cause), std::string::npos) << cause.what();
    }
  }
}

TEST(OpenAIDMInvokerOutput, RefusalsDuplicatesAndUsageThatDoesNotAddUp) {
  qorv_core::LogCapture logs;
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            200, fixture_body("openai_dm/answers.json", "refusal_and_duplicates"))}},
      {.tls = true});
  OpenAIDMInvoker invoker(options_for(&server));
  // Two questions for a reply that repeats an answer and refuses one.
  OrderedMap<DMQuestion> questions = {{"a", DMQuestion::noul(DMContent("A?"))},
                                      {"b", DMQuestion::noul(DMContent("B?"))}};
  const DMOutput out = qorv_testing::run_loop(invoker.invoke(DMContent("s"), questions));
  // Repeated entries add nothing: the result has one answer per question, with "a" first.
  ASSERT_EQ(out.answers.size(), 2U);
  EXPECT_EQ(out.answers.begin()->first, "a");
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("a")).noul, 0.9);
  // A refusal is an answer of its own type here and does not fail the call; the other question
  // keeps its result. The Perplexity invoker treats its `refusal` reply as a parse failure.
  EXPECT_TRUE(std::holds_alternative<RefusalAnswer>(out.answers.at("b")));
  // The answers are kept; the usage is dropped and marked.
  EXPECT_FALSE(out.token_usage.has_value());
  EXPECT_EQ(out.metadata["qorv.usage.status"], "invalid");
  EXPECT_TRUE(out.metadata.contains("qorv.usage.invalid_reason"));
}

TEST(OpenAIDMInvokerWire, ProviderErrorsAndClientOptions) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                  429, fixture_body("openai_dm/errors.json", "rate_limit"))}},
                            {.tls = true});
  OpenAIDMInvoker invoker(options_for(&server));
  OrderedMap<DMQuestion> questions = {{"q", DMQuestion::noul(DMContent("Q?"))}};
  const auto error = qorv_testing::run_loop_error(invoker.invoke(DMContent("s"), questions));
  const auto* invoker_error = exceptions::as_invoker_error(error);
  ASSERT_NE(invoker_error, nullptr);
  EXPECT_EQ(invoker_error->class_name(), "ProviderRateLimitError");
  // The client settings can be dumped, so the API key must not show up in them.
  EXPECT_EQ(invoker.client_kwargs().dump().find("sk-dm"), std::string::npos);

  // Capture starts after the first invoker is done, so the count below covers the construction of
  // the second one alone.
  qorv_core::LogCapture logs;
  OpenAIDMInvoker::Options remote = options_for();
  // A plain-http base URL on a host other than the loopback draws exactly one warning. It comes
  // from the constructor, as no request is sent, and the log must not repeat the key.
  remote.model_kwargs = Json{{"base_url", "http://gateway.example.com/v1"}};
  OpenAIDMInvoker warned(std::move(remote));
  EXPECT_EQ(logs.texts("OpenAIDMInvoker", qorv_core::LogLevel::WARNING).size(), 1U);
  EXPECT_FALSE(logs.contains("sk-dm"));

  OpenAIDMInvoker::Options retries = options_for();
  // Retries cannot be set through the client settings: the constructor itself throws, before there
  // is an invoker to call.
  retries.model_kwargs = Json{{"max_retries", 2}};
  EXPECT_THROW(OpenAIDMInvoker refused(std::move(retries)), qorv_core::ValueError);
}

}  // namespace openai_dm_invoker_test
