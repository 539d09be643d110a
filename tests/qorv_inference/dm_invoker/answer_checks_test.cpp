// Decision answers checked against their questions, through real invokers and a loopback
// peer: an answer that does not fit is the output's parse error, naming question and value.
// Also the client retries that only TypeSafe's options may ask for, and base URLs with user
// information in every decision family.
#include "qorv_inference/dm_invoker/answer_checks.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace answer_checks_test {

using qorv_core::Json;
using qorv_inference::dm_invoker::OpenAIDMInvoker;
using qorv_inference::dm_invoker::OpenRouterDMInvoker;
using qorv_inference::dm_invoker::PerplexityDMInvoker;
using qorv_inference::dm_invoker::TypeSafeDMInvoker;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMOutput;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::OrderedMap;
using qorv_testing::Exchange;
using qorv_testing::fixture_body;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

OrderedMap<DMQuestion> questions() {
  return {
      {"urgent", DMQuestion::noul("Urgent?")},
      {"team", DMQuestion::choice("Team?", {{"billing", std::nullopt}, {"support", std::nullopt}})},
      {"severity",
       DMQuestion::score("Severity?", {DMContent("low"), DMContent("mid"), DMContent("high")})}};
}

TypeSafeDMInvoker::Options typesafe_for(const ScriptedHttpServer& server) {
  TypeSafeDMInvoker::Options options;
  options.model_name = "jev";
  options.api_key = qorv_core::Secret("ts-key");
  options.model_kwargs = Json{{"base_url", server.url("")}};
  options.client_config = qorv_testing::trusting_client_config();
  return options;
}

// The message of the error's cause ("" when there is none).
std::string cause_message(const std::exception_ptr& error) {
  const auto* invoker_error = exceptions::as_invoker_error(error);
  if (!invoker_error || !invoker_error->error()) return "";
  try {
    std::rethrow_exception(invoker_error->error());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DecisionAnswerChecks, AnAnswerThatDoesNotFitItsQuestionIsTheParseError) {
  struct Case {
    std::string answers;  // the reply: an entry of typesafe/answers.json
    std::string names;    // what the cause must name
  };
  const std::vector<Case> cases = {
      {"misfit_type", "'urgent' (noul) does not fit it: it is a choice answer"},
      {"misfit_choice", "the choice 'sales' is none of its choices"},
      {"misfit_probability_key", "the probability key 'x'"},
      {"misfit_score_fraction", "the score 7.5 is not a whole number from 1 to 3"},
      {"misfit_score_zero", "the score 0.0 is not a whole number from 1 to 3"},
      {"misfit_score_key", "the probability key 4 is not a level from 1 to 3"},
      {"misfit_noul_for_score", "'severity' (score) does not fit it"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                    200, fixture_body("typesafe/answers.json", c.answers))}},
                              {.tls = true});
    TypeSafeDMInvoker invoker(typesafe_for(server));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(DMContent("s"), questions()));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.answers;
    EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
    EXPECT_EQ(invoker_error->message(),
              "[TypeSafeDMInvoker] Failed to parse decisions model output.");
    EXPECT_NE(cause_message(error).find(c.names), std::string::npos)
        << cause_message(error) << " / " << c.names;
    // A misfit is no failure of the wire: the retry configuration's one attempt only.
    EXPECT_EQ(server.received().size(), 1U);
  }
}

TEST(DecisionAnswerChecks, FittingAnswersRefusalsAndUnaskedNamesPass) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(200, fixture_body("typesafe/answers.json", "fitting"))}},
      {.tls = true});
  TypeSafeDMInvoker invoker(typesafe_for(server));
  const DMOutput out = qorv_testing::run_loop(invoker.invoke(DMContent("s"), questions()));
  EXPECT_EQ(out.answers.size(), 4U);
  // A refusal fits any question (the OpenAI Decisions API sends them).
  const auto fits = qorv_inference::dm_invoker::detail::answer_misfit(
      "team", questions().at("team"), qorv_inference::schema::RefusalAnswer{});
  EXPECT_TRUE(fits.empty());
}

TEST(DecisionAnswerChecks, TheOpenAIAnswersAreCheckedToo) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                  200, fixture_body("openai_dm/answers.json", "misfit_choice"))}},
                            {.tls = true});
  OpenAIDMInvoker::Options options;
  options.model_name = "gpt-decider";
  options.api_key = qorv_core::Secret("sk-test");
  options.model_kwargs = Json{{"base_url", server.url("/v1")}};
  options.client_config = qorv_testing::trusting_client_config();
  OpenAIDMInvoker invoker(std::move(options));
  const auto error = qorv_testing::run_loop_error(invoker.invoke(DMContent("s"), questions()));
  EXPECT_NE(cause_message(error).find("'sales'"), std::string::npos) << cause_message(error);
}

TEST(DecisionClientRetries, OnlyTypeSafesRetryOptionMakesTheClientRetry) {
  const std::string ok = fixture_body("typesafe/answers.json", "urgent_half");
  const std::string failed = fixture_body("typesafe/errors.json", "empty");
  ScriptedHttpServer server({{.response = ScriptedResponse::json(503, failed)},
                             {.response = ScriptedResponse::json(503, failed)},
                             {.response = ScriptedResponse::json(200, ok)}},
                            {.tls = true});
  auto options = typesafe_for(server);
  options.model_kwargs = Json{{"base_url", server.url("")}, {"retry", {{"max_retries", 2}}}};
  TypeSafeDMInvoker retrying(std::move(options));
  OrderedMap<DMQuestion> one = {{"urgent", DMQuestion::noul("Urgent?")}};
  EXPECT_EQ(qorv_testing::run_loop(retrying.invoke(DMContent("s"), one)).answers.size(), 1U);
  EXPECT_EQ(server.received().size(), 3U);
  // By default one request, one failure.
  server.add({.response = ScriptedResponse::json(503, failed)});
  TypeSafeDMInvoker plain(typesafe_for(server));
  EXPECT_NE(
      exceptions::as_invoker_error(qorv_testing::run_loop_error(plain.invoke(DMContent("s"), one))),
      nullptr);
  EXPECT_EQ(server.received().size(), 4U);
  server.verify();
}

TEST(DecisionBaseUrls, UserInformationIsRefusedAndNeverPrinted) {
  const Json with_password = Json{{"base_url", "https://me:hunter2-pw@gateway.example.com"}};
  auto refused = [](auto construct) {
    try {
      construct();
      ADD_FAILURE() << "accepted";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("user information"), std::string::npos) << e.what();
    }
  };
  refused([&] {
    TypeSafeDMInvoker::Options o;
    o.model_name = "jev";
    o.api_key = qorv_core::Secret("k");
    o.model_kwargs = with_password;
    TypeSafeDMInvoker invoker(std::move(o));
  });
  refused([&] {
    OpenRouterDMInvoker::Options o;
    o.model_name = "typesafe/jev";
    o.api_key = qorv_core::Secret("k");
    o.model_kwargs = with_password;
    OpenRouterDMInvoker invoker(std::move(o));
  });
  refused([&] {
    PerplexityDMInvoker::Options o;
    o.model_name = "pplx";
    o.api_key = qorv_core::Secret("k");
    o.model_kwargs = with_password;
    PerplexityDMInvoker invoker(std::move(o));
  });
}

}  // namespace answer_checks_test
