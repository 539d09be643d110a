// The TypeSafe decision-model invoker over the wire: the System One request, the answers of
// every question type, usage and metadata, malformed answers and the TypeSafe error table.
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/client_management/client_manager.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace typesafe_dm_invoker_test {

using qorv_core::Json;
using qorv_inference::dm_invoker::TypeSafeDMInvoker;
using qorv_inference::schema::ChoiceAnswer;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMObject;
using qorv_inference::schema::DMOutput;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::NoulAnswer;
using qorv_inference::schema::OrderedMap;
using qorv_inference::schema::ScoreAnswer;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

TypeSafeDMInvoker::Options options_for(const ScriptedHttpServer& server) {
  TypeSafeDMInvoker::Options options;
  options.model_name = "jev-latest";
  options.api_key = qorv_core::Secret("ts-key");
  options.model_kwargs = Json{{"base_url", server.url("")}};
  options.client_config = qorv_testing::trusting_client_config();
  return options;
}

OrderedMap<DMQuestion> three_questions() {
  return {{"urgent", DMQuestion::noul("Is it urgent?")},
          {"team", DMQuestion::choice("Which team?", {{"billing", DMContent("Money")},
                                                      {"support", std::nullopt}})},
          {"severity", DMQuestion::score("How severe?", {DMContent("minor"), DMContent("major")})}};
}

// One of the bodies the tests answer with (tests/fixtures/typesafe/answers.json).
std::string answer_named(const std::string& name) {
  return fixture_body("typesafe/answers.json", name);
}

// The InvokerRuntimeError's cause, rethrown for the caller to inspect.
std::exception_ptr cause_of(const std::exception_ptr& error) {
  const auto* invoker_error = exceptions::as_invoker_error(error);
  if (invoker_error == nullptr) return nullptr;
  EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
  return invoker_error->error();
}

TEST(TypeSafeDMInvokerWire, SendsOneSystemOneRequestAndReadsEveryAnswerType) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/systemone",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer ts-key");
              // The compact text of the recorded request.
              EXPECT_EQ(r.body, fixture_json("typesafe/three_questions.request.json").dump());
            },
        .response = ScriptedResponse::json(200, read_fixture("typesafe/system_one.json"))}},
      {.tls = true});
  auto options = options_for(server);
  options.default_hyperparameters = Json{{"seed", 7}};
  TypeSafeDMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker.model_id(), "typesafe/jev-latest");
  const DMOutput out = qorv_testing::run_loop(
      invoker.invoke(DMContent(DMObject{{"ticket", "refund"}, {"n", 2}}), three_questions()));
  server.verify();
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("urgent")).noul, 0.9);
  const auto& team = std::get<ChoiceAnswer>(out.answers.at("team"));
  EXPECT_EQ(team.choice, "billing");
  EXPECT_EQ(team.probabilities.at("support"), 0.2);
  const auto& severity = std::get<ScoreAnswer>(out.answers.at("severity"));
  EXPECT_EQ(severity.score, 2);
  EXPECT_EQ(severity.probabilities.at(2), 0.6);
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 11);
  EXPECT_EQ(out.token_usage->output_tokens, 3);
  EXPECT_EQ(out.metadata, (Json{{"provider", "typesafe"}, {"is_byok", false}}));
}

TEST(TypeSafeDMInvokerWire, UsageAndMetadataNeverFailForWantOfAField) {
  struct Case {
    std::string body;
    std::int64_t input;
    std::int64_t output;
    Json metadata;
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, Json::object()},
      {"output_only", 0, 4, Json::object()},
      {"byok_not_a_flag", 5, 0, Json{{"provider", "x"}}},
      {"byok", 0, 0, Json{{"is_byok", true}}},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.response = ScriptedResponse::json(200, answer_named(c.body))}},
                              {.tls = true});
    TypeSafeDMInvoker invoker(options_for(server));
    const DMOutput out = qorv_testing::run_loop(
        invoker.invoke(DMContent("s"), {{"urgent", DMQuestion::noul("Urgent?")}}));
    ASSERT_TRUE(out.token_usage) << c.body;
    EXPECT_EQ(out.token_usage->input_tokens, c.input) << c.body;
    EXPECT_EQ(out.token_usage->output_tokens, c.output) << c.body;
    // The question left unanswered is named, besides what the provider reported.
    Json expected = c.metadata;
    expected["unanswered_questions"] = Json::array({"urgent"});
    EXPECT_EQ(out.metadata, expected) << c.body;
  }
}

TEST(TypeSafeDMInvokerWire, MalformedAnswersFailTheWholeOutputWithTheirCause) {
  struct Case {
    std::string body;
    std::string cause_class;
    std::string cause_message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"answer_a_list", "TypeError", "The Decisions answer is not an object."},
      {"refusal", "ValueError", "The Decisions answer has an unknown type."},
      {"no_type", "ValueError", "The Decisions answer has an unknown type."},
      {"extra_field", "", ""},
      {"answers_a_list", "TypeError", ""},
      {"no_answers", "KeyError", ""},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.response = ScriptedResponse::json(200, answer_named(c.body))}},
                              {.tls = true});
    TypeSafeDMInvoker invoker(options_for(server));
    const auto error = qorv_testing::run_loop_error(
        invoker.invoke(DMContent("s"), {{"a", DMQuestion::noul("A?")}}));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.body;
    EXPECT_EQ(invoker_error->message(),
              "[TypeSafeDMInvoker] Failed to parse decisions model output.")
        << c.body;
    const auto cause = cause_of(error);
    ASSERT_TRUE(cause) << c.body;
    try {
      std::rethrow_exception(cause);
    } catch (const qorv_core::Exception& e) {
      if (!c.cause_class.empty()) {
        EXPECT_EQ(e.class_name(), c.cause_class) << c.body;
      }
      if (!c.cause_message.empty()) {
        EXPECT_EQ(e.message(), c.cause_message) << c.body;
      }
    }
  }
}

TEST(TypeSafeDMInvokerWire, StatusesAndTransportFailuresThroughTheTypeSafeTable) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
  };
  const auto error = [](int status, const char* name) {
    return ScriptedResponse::json(status, fixture_body("typesafe/errors.json", name));
  };
  std::vector<Case> cases = {
      {error(400, "bad_request"), "ProviderInvalidArgsError"},
      {error(401, "bad_key"), "ProviderAuthError"},
      {error(402, "unpaid"), "ProviderBillingError"},
      {error(413, "too_big"), "ContextOverflowError"},
      {error(429, "rate_limit"), "ProviderRateLimitError"},
      {error(400, "too_long"), "ContextOverflowError"},
      {error(504, "late"), "APITimeoutError"},
      {ScriptedResponse::text(200, "not json"), "InvokerRuntimeError"},
  };
  for (auto& c : cases) {
    ScriptedHttpServer server({{.response = c.response}}, {.tls = true});
    TypeSafeDMInvoker invoker(options_for(server));
    const auto error = qorv_testing::run_loop_error(
        invoker.invoke(DMContent("s"), {{"a", DMQuestion::noul("A?")}}));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

TEST(TypeSafeDMInvokerWire, RequestOptionsNamedLikeTheArgumentsAreRefusedBeforeSending) {
  ScriptedHttpServer server({}, {.tls = true});
  TypeSafeDMInvoker invoker(options_for(server));
  const auto error = qorv_testing::run_loop_error(invoker.invoke(
      DMContent("s"), {{"a", DMQuestion::noul("A?")}}, Json{{"questions", Json::object()}}));
  ASSERT_NE(exceptions::as_invoker_error(error), nullptr);
  EXPECT_TRUE(server.received().empty());
  // Attachments are refused by the base before any client exists.
  const auto png = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      "\x01", "p.png", "image/png", "png");
  EXPECT_THROW(
      qorv_testing::run_loop(invoker.invoke(DMContent(png), {{"a", DMQuestion::noul("A?")}})),
      qorv_core::ValueError);
  EXPECT_TRUE(server.received().empty());
}

TEST(TypeSafeDMInvokerWire, TheEphemeralLifecycleUsesAFreshClientPerCall) {
  const std::string answer = answer_named("a_half");
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, answer)},
                             {.response = ScriptedResponse::json(200, answer)}});
  TypeSafeDMInvoker::Options options;
  options.model_name = "jev";
  options.api_key = qorv_core::Secret("k");
  options.model_kwargs = Json{{"base_url", server.url("")}};
  TypeSafeDMInvoker invoker(std::move(options));
  for (int i = 0; i < 2; ++i) {
    (void)qorv_testing::run_loop(invoker.invoke(DMContent("s"), {{"a", DMQuestion::noul("A?")}}));
  }
  server.verify();
  ASSERT_EQ(server.received().size(), 2U);
  EXPECT_NE(server.received()[0].connection, server.received()[1].connection);
  EXPECT_THROW((void)invoker.client(), qorv_core::RuntimeError);
}

TEST(TypeSafeDMInvokerConstruction, KeyClientOptionsAndTheirIdentity) {
  ::unsetenv("TYPESAFE_API_KEY");
  {
    qorv_core::LogCapture logs;
    TypeSafeDMInvoker::Options none;
    none.model_name = "jev";
    none.api_key = qorv_core::Secret("");
    EXPECT_EQ(qorv_testing::error_of([&] { TypeSafeDMInvoker invoker(none); }),
              "If `api_key` is not provided, the `TYPESAFE_API_KEY` environment variable must be "
              "set.");
    EXPECT_TRUE(logs.records().empty());  // no beta notice before the key check
  }
  ::setenv("TYPESAFE_API_KEY", "env-key", 1);
  TypeSafeDMInvoker::Options options;
  options.model_name = "jev";
  options.model_kwargs =
      Json{{"model", "jev-2"}, {"timeout", 5.0}, {"retry", {{"max_retries", 2}}}};
  TypeSafeDMInvoker from_env(std::move(options));
  ::unsetenv("TYPESAFE_API_KEY");
  const Json& kwargs = from_env.client_kwargs();
  EXPECT_EQ(kwargs["base_url"], "https://api.typesafe.ai");
  EXPECT_EQ(kwargs["model"], "jev-2");
  EXPECT_EQ(kwargs["timeout"], 5.0);
  EXPECT_EQ(kwargs["retry"], (Json{{"max_retries", 2}}));
  EXPECT_EQ(from_env.model_name(), "jev");
  // The key takes part in the identity only as its fingerprint.
  EXPECT_EQ(kwargs["api_key"].get<std::string>().rfind("sha256:", 0), 0U);
  EXPECT_EQ(kwargs.dump().find("env-key"), std::string::npos);

  TypeSafeDMInvoker::Options defaults;
  defaults.model_name = "jev";
  defaults.api_key = qorv_core::Secret("k");
  EXPECT_EQ(TypeSafeDMInvoker(defaults).client_kwargs()["timeout"], 30.0);
  EXPECT_EQ(TypeSafeDMInvoker(defaults).client_kwargs()["retry"], (Json{{"max_retries", 0}}));
  defaults.model_kwargs = Json{{"proxies", "x"}};
  EXPECT_THROW(TypeSafeDMInvoker rejected(defaults), qorv_core::TypeError);
}

// A shared manager tells connections apart by the key's fingerprint: the same key shares
// one client, another key under the same configuration is refused.
TEST(TypeSafeDMInvokerConstruction, AManagerComparesKeysByFingerprint) {
  using qorv_inference::client_management::ClientManager;
  using qorv_inference::dm_invoker::PerplexityDMInvoker;
  using qorv_inference::schema::ClientConfig;
  using qorv_inference::schema::ClientLifecycle;
  auto manager = std::make_shared<ClientManager>();
  auto config =
      ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  TypeSafeDMInvoker::Options same;
  same.model_name = "jev";
  same.api_key = qorv_core::Secret("key-one");
  same.client_config = config;
  TypeSafeDMInvoker first(same);
  TypeSafeDMInvoker second(same);
  EXPECT_EQ(first.client(), second.client());
  auto other = same;
  other.api_key = qorv_core::Secret("key-two");
  EXPECT_THROW(TypeSafeDMInvoker refused(other), qorv_core::ValueError);

  PerplexityDMInvoker::Options px;
  px.model_name = "pplx";
  px.api_key = qorv_core::Secret("key-one");
  px.client_config = config;
  PerplexityDMInvoker px_first(px);
  PerplexityDMInvoker px_second(px);
  EXPECT_EQ(px_first.client(), px_second.client());
  px.api_key = qorv_core::Secret("key-two");
  EXPECT_THROW(PerplexityDMInvoker refused(px), qorv_core::ValueError);
  qorv_testing::run_loop(manager->release_resources());
}

TEST(TypeSafeDMInvokerConstruction, AKeyOverPlainHttpToAnotherHostIsWarnedAbout) {
  qorv_core::LogCapture logs;
  auto warnings = [&logs] {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == qorv_core::LogLevel::WARNING;
    return n;
  };
  TypeSafeDMInvoker::Options remote;
  remote.model_name = "jev";
  remote.api_key = qorv_core::Secret("secret-ts");
  remote.model_kwargs = Json{{"base_url", "http://gateway.example.com"}};
  TypeSafeDMInvoker warned(remote);
  EXPECT_EQ(warnings(), 1U);
  EXPECT_FALSE(logs.contains("secret-ts"));
  logs.clear();
  remote.model_kwargs = Json{{"base_url", "http://127.0.0.1:9000"}};
  TypeSafeDMInvoker quiet(remote);
  EXPECT_EQ(warnings(), 0U);
}

}  // namespace typesafe_dm_invoker_test
