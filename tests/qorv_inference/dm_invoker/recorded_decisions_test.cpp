// Each decision provider over TLS against the loopback peer with its recorded answer and the
// request it must send (tests/fixtures/<provider>/): the System One path of TypeSafe and of
// OpenRouter, no "criteria" key for a question without criteria.
#include <gtest/gtest.h>

#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace recorded_decisions_test {

using qorv_core::Json;
using qorv_inference::dm_invoker::OpenAIDMInvoker;
using qorv_inference::dm_invoker::OpenRouterDMInvoker;
using qorv_inference::dm_invoker::PerplexityDMInvoker;
using qorv_inference::dm_invoker::TypeSafeDMInvoker;
using qorv_inference::schema::ChoiceAnswer;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMOutput;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::NoulAnswer;
using qorv_inference::schema::OrderedMap;
using qorv_inference::schema::ScoreAnswer;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

std::function<void(const ReceivedRequest&)> expect_request(const std::string& fixture) {
  const Json expected = fixture_json(fixture);
  return [expected](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(Json::parse(r.body).dump(), expected.dump());
  };
}

TEST(RecordedDecisions, TypeSafeAndOpenRouterOnTheSystemOnePath) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/systemone",
        .check = expect_request("typesafe/system_one.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("typesafe/system_one.json"))},
       {.method = "POST",
        .target = "/api/v1/systemone",
        .check = expect_request("openrouter_dm/system_one.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("openrouter_dm/system_one.json"))}},
      {.tls = true});
  TypeSafeDMInvoker::Options typesafe;
  typesafe.model_name = "jev-latest";
  typesafe.api_key = qorv_core::Secret("ts-key");
  typesafe.model_kwargs = Json{{"base_url", server.url("")}};
  typesafe.client_config = qorv_testing::trusting_client_config();
  TypeSafeDMInvoker ts(std::move(typesafe));
  OrderedMap<DMQuestion> questions = {
      {"urgent", DMQuestion::noul("Is it urgent?")},
      {"team", DMQuestion::choice("Which team?",
                                  {{"billing", DMContent("Money")}, {"support", std::nullopt}})},
      {"severity", DMQuestion::score("How severe?", {DMContent("minor"), DMContent("major")})}};
  const DMOutput out = qorv_testing::run_loop(
      ts.invoke(DMContent("The checkout page has been down for an hour."), std::move(questions)));
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("urgent")).noul, 0.9);
  EXPECT_EQ(std::get<ChoiceAnswer>(out.answers.at("team")).choice, "billing");
  EXPECT_EQ(std::get<ScoreAnswer>(out.answers.at("severity")).legend.size(), 2U);

  OpenRouterDMInvoker::Options openrouter;
  openrouter.model_name = "typesafe/jev-1.13";
  openrouter.api_key = qorv_core::Secret("or-key");
  openrouter.provider = Json("typesafe");
  openrouter.model_kwargs = Json{{"base_url", server.url("/api")}};
  openrouter.client_config = qorv_testing::trusting_client_config();
  OpenRouterDMInvoker router(std::move(openrouter));
  const DMOutput routed = qorv_testing::run_loop(router.invoke(
      DMContent("A customer requests a refund."), {{"refund", DMQuestion::noul("Refund?")}}));
  EXPECT_EQ(std::get<NoulAnswer>(routed.answers.at("refund")).noul, 0.75);
  EXPECT_EQ(routed.metadata, (Json{{"provider", "TypeSafe"}, {"is_byok", true}}));
  server.verify();
}

TEST(RecordedDecisions, PerplexityAndOpenAI) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/decisions",
        .check = expect_request("perplexity/decisions.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("perplexity/decisions.json"))},
       {.method = "POST",
        .target = "/v1/decisions",
        .response = ScriptedResponse::json(200, read_fixture("openai_dm/decisions.json"))}},
      {.tls = true});
  PerplexityDMInvoker::Options perplexity;
  perplexity.model_name = "pplx-decider-v1-27b";
  perplexity.api_key = qorv_core::Secret("px-key");
  perplexity.model_kwargs = Json{{"base_url", server.url("")}};
  perplexity.client_config = qorv_testing::trusting_client_config();
  PerplexityDMInvoker px(std::move(perplexity));
  auto team = [] {
    return OrderedMap<DMQuestion>{
        {"team", DMQuestion::choice("Which team?",
                                    {{"billing", std::nullopt}, {"support", std::nullopt}})}};
  };
  const DMOutput px_out =
      qorv_testing::run_loop(px.invoke(DMContent("I was charged twice."), team()));
  EXPECT_EQ(std::get<ChoiceAnswer>(px_out.answers.at("team")).choice, "support");
  ASSERT_TRUE(px_out.token_usage);
  EXPECT_EQ(px_out.token_usage->input_tokens, 9);

  OpenAIDMInvoker::Options openai;
  openai.model_name = "decider-1";
  openai.api_key = qorv_core::Secret("sk-dm");
  openai.model_kwargs = Json{{"base_url", server.url("/v1")}};
  openai.client_config = qorv_testing::trusting_client_config();
  OpenAIDMInvoker dm(std::move(openai));
  const DMOutput out = qorv_testing::run_loop(dm.invoke(DMContent("I was charged twice."), team()));
  const auto& answer = std::get<ChoiceAnswer>(out.answers.at("team"));
  EXPECT_EQ(answer.choice, "billing");
  EXPECT_EQ(answer.probabilities.at("support"), 0.1);
  server.verify();
}

}  // namespace recorded_decisions_test
