// The OpenAI and Azure OpenAI embedding invokers over the wire against the loopback server.
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openai_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::AzureOpenAIEMInvoker;
using qorv_inference::em_invoker::OpenAIEMInvoker;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;
using qorv_testing::Exchange;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// Each entry carries its own index, so a test can answer with fewer vectors than inputs or in
// another order. {{0, {7}}} gives a `data` list with one item of index 0 and embedding [7]; the
// model name and token counts stay the same whatever the entries are.
std::string embeddings_body(const std::vector<std::pair<int, Vector>>& entries) {
  Json data = Json::array();
  for (const auto& [index, v] : entries) {
    data.push_back({{"object", "embedding"}, {"index", index}, {"embedding", v}});
  }
  return Json{{"object", "list"},
              {"data", data},
              {"model", "text-embedding-3-small"},
              {"usage", {{"prompt_tokens", 3}, {"total_tokens", 3}}}}
      .dump();
}

// Setting `client_config` does two things here: it makes the invoker keep one client across calls,
// and it lets that client accept the loopback server's certificate. The tests pair these options
// with a server started with `.tls = true`.
OpenAIEMInvoker::Options persistent_tls(std::string base_url) {
  OpenAIEMInvoker::Options options;
  options.model_name = "text-embedding-3-small";
  options.api_key = qorv_core::Secret("sk-test");
  options.base_url = std::move(base_url);
  options.client_config = qorv_testing::trusting_client_config();
  return options;
}

TEST(OpenAIEMInvokerWire, OneRequestForAllTextsVectorsInInputOrder) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/embeddings",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(Json::parse(r.body), fixture_json("openai_em/out_of_order.request.json"));
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer sk-test");
            },
        // Listed out of order: the index says which input each vector belongs to.
        .response = ScriptedResponse::json(200, read_fixture("openai_em/out_of_order.json"))}},
      {.tls = true});
  auto options = persistent_tls(server.url("/v1"));
  options.default_hyperparameters = Json{{"dimensions", 2}};
  OpenAIEMInvoker invoker(std::move(options));
  std::vector<EMContent> texts = {"a", "b", "c"};
  const auto vectors = qorv_testing::run_loop(invoker.invoke(std::move(texts)));
  EXPECT_EQ(vectors, (std::vector<Vector>{{1, 1}, {2, 2}, {3, 3}}));
  server.verify();
}

TEST(OpenAIEMInvokerWire, TuplesOfTextsTravelInTheSameRequestAndAreFused) {
  ScriptedHttpServer server({{.target = "/v1/embeddings",
                              .check =
                                  [](const ReceivedRequest& r) {
                                    // The pair and the single text are flattened into one list of
                                    // three inputs, so the invoker has to remember that the first
                                    // two belong together.
                                    EXPECT_EQ(Json::parse(r.body)["input"], (Json{"x", "y", "z"}));
                                  },
                              .response = ScriptedResponse::json(
                                  200, embeddings_body({{0, {1, 0}}, {1, {0, 1}}, {2, {5, 5}}}))}},
                            {.tls = true});
  auto options = persistent_tls(server.url("/v1"));
  options.vector_fuser = qorv_inference::schema::VectorFuserType::SUM;
  OpenAIEMInvoker invoker(std::move(options));
  std::vector<EMContent> input = {std::vector<EMContentPart>{"x", "y"}, "z"};
  const auto vectors = qorv_testing::run_loop(invoker.invoke(std::move(input)));
  // Indexes 0 and 1 are summed: {1, 0} + {0, 1} = {1, 1}. Index 2 belongs to the lone `z` and
  // stays {5, 5}, so two inputs give two vectors although three came back.
  EXPECT_EQ(vectors, (std::vector<Vector>{{1, 1}, {5, 5}}));
}

TEST(OpenAIEMInvokerWire, IdentityAndClientOptions) {
  OpenAIEMInvoker::Options defaults;
  defaults.model_name = "m";
  defaults.api_key = qorv_core::Secret("k");
  defaults.base_url = "https://api.openai.com/v1/";
  // `timeout` clashes with a value the invoker sets itself, so the client gets 30.0, not 1.
  // `organization` has no such rival and passes through.
  defaults.model_kwargs = Json{{"api_key", "other"}, {"timeout", 1}, {"organization", "org-1"}};
  OpenAIEMInvoker invoker(std::move(defaults));
  // With the public OpenAI address the id is just provider and model. The loopback address in the
  // second half is put between the two, which keeps equal model names on different hosts apart.
  EXPECT_EQ(invoker.model_id(), "openai/m");
  EXPECT_EQ(invoker.model_provider(), "openai");
  const Json& kwargs = invoker.client_kwargs();
  EXPECT_EQ(kwargs["organization"], "org-1");
  EXPECT_EQ(kwargs["timeout"], 30.0);
  EXPECT_EQ(kwargs["max_retries"], 0);
  EXPECT_EQ(kwargs["base_url"], "https://api.openai.com/v1/");
  // The key is searched for with its quotes, as a bare `k` could match inside another word such as
  // `api_key`.
  EXPECT_EQ(kwargs.dump().find("\"k\""), std::string::npos);  // only a fingerprint

  OpenAIEMInvoker::Options other;
  other.model_name = "m";
  other.base_url = "http://127.0.0.1:8000/v1/";
  EXPECT_EQ(OpenAIEMInvoker(std::move(other)).model_id(), "openai/http://127.0.0.1:8000/v1/:m");
}

TEST(OpenAIEMInvokerWire, ProviderFailuresAndBadAnswersReachTheCallerTranslated) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
  };
  std::vector<Case> cases;
  const std::string errors = "openai_em/errors.json";
  cases.push_back(
      {ScriptedResponse::json(429, fixture_body(errors, "rate_limit")), "ProviderRateLimitError"});
  cases.push_back(
      {ScriptedResponse::json(401, fixture_body(errors, "invalid_api_key")), "ProviderAuthError"});
  // The status is 200, but there is one vector for two texts, and this mismatch is reported as the
  // provider's error. The `no_data` answer below ends as `InvokerRuntimeError` instead.
  cases.push_back(
      {ScriptedResponse::json(200, embeddings_body({{0, {1}}})), "ProviderInternalError"});
  cases.push_back({ScriptedResponse::json(200, fixture_body("openai_em/answers.json", "no_data")),
                   "InvokerRuntimeError"});
  for (auto& c : cases) {
    ScriptedHttpServer server({{.target = "/v1/embeddings", .response = c.response}},
                              {.tls = true});
    OpenAIEMInvoker invoker(persistent_tls(server.url("/v1")));
    // Two inputs are needed: with a single one, the answer holding one vector would match the
    // count and the third case would not fail.
    std::vector<EMContent> texts = {"a", "b"};
    const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(texts)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

TEST(OpenAIEMInvokerWire, AFixedFieldInTheHyperparametersFailsBeforeAnyRequest) {
  ScriptedHttpServer server({}, {.tls = true});
  OpenAIEMInvoker invoker(persistent_tls(server.url("/v1")));
  // `model` is set by the invoker, so it can't be changed through the hyperparameters of a call.
  // The clash surfaces as an invoker error, and the server, which has nothing scripted, must see
  // no request.
  const auto error =
      qorv_testing::run_loop_error(invoker.invoke(EMContent("a"), Json{{"model", "other"}}));
  ASSERT_NE(exceptions::as_invoker_error(error), nullptr);
  EXPECT_TRUE(server.received().empty());
}

TEST(OpenAIEMInvokerWire, EphemeralClientsAreMadePerAttempt) {
  ScriptedHttpServer server(
      {{.target = "/v1/embeddings",
        .response = ScriptedResponse::json(500, fixture_body("openai_em/errors.json", "server"))},
       {.target = "/v1/embeddings",
        .response = ScriptedResponse::json(200, embeddings_body({{0, {7}}}))}});
  OpenAIEMInvoker::Options options;
  options.model_name = "m";
  options.api_key = qorv_core::Secret("k");
  options.base_url = server.url("/v1");
  // One retry allows two attempts, which use up the two scripted answers: the 500 first, then the
  // 200 with {7}. With no retry the 500 would reach the caller.
  options.retry_config = Json{{"max_retries", 1}, {"timeout", 10.0}};
  OpenAIEMInvoker invoker(std::move(options));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{7}));
  EXPECT_EQ(server.received().size(), 2U);
  // Two connections for two requests: without `client_config` the retry doesn't reuse the first
  // attempt's client.
  EXPECT_EQ(server.connections(), 2U);
  server.verify();
}

TEST(OpenAIEMInvokerWire, PersistentClientIsKeptUntilReleased) {
  ScriptedHttpServer server(
      {{.target = "/v1/embeddings",
        .response = ScriptedResponse::json(200, embeddings_body({{0, {1}}}))},
       {.target = "/v1/embeddings",
        .response = ScriptedResponse::json(200, embeddings_body({{0, {2}}}))}},
      {.tls = true});
  OpenAIEMInvoker invoker(persistent_tls(server.url("/v1")));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{1}));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{2}));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2U);
  // Both requests came over the same connection, though each ran in its own `run_loop` call, so
  // the kept client outlasts the call that made it.
  EXPECT_EQ(received[0].connection, received[1].connection);
  // The client isn't dropped after a call, so it is released explicitly, while the server is still
  // alive.
  qorv_testing::run_loop(invoker.release_resources());
}

TEST(AzureOpenAIEMInvokerWire, EndpointAndKeyChecksComeFirst) {
  ::unsetenv("AZURE_OPENAI_API_KEY");
  AzureOpenAIEMInvoker::Options bad;
  // The trailing slash is what makes this endpoint invalid. It is there from the start, so the
  // first attempt shows that a missing key is reported ahead of a bad endpoint.
  bad.azure_endpoint = "https://r.openai.azure.com/openai/v1/";
  bad.azure_deployment = "emb";
  try {
    AzureOpenAIEMInvoker invoker(bad);
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "If `api_key` is not provided, the `AZURE_OPENAI_API_KEY` environment variable "
                 "must be set.");
  }
  // With the key in place the same options get as far as the endpoint check, which throws another
  // type, `ProviderInvalidArgsError`.
  bad.api_key = qorv_core::Secret("k");
  try {
    AzureOpenAIEMInvoker invoker(bad);
    FAIL();
  } catch (const exceptions::ProviderInvalidArgsError& e) {
    EXPECT_NE(std::string(e.what()).find("The Azure OpenAI endpoint must end with '/openai/v1'. "
                                         "Received: 'https://r.openai.azure.com/openai/v1/'."),
              std::string::npos);
  }
}

TEST(AzureOpenAIEMInvokerWire, TheDeploymentIsTheModelAndTheEnvironmentGivesTheKey) {
  ScriptedHttpServer server(
      {{.target = "/openai/v1/embeddings",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(Json::parse(r.body)["model"], "emb-deploy");
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer env-key");
            },
        .response = ScriptedResponse::json(200, embeddings_body({{0, {4, 2}}}))}},
      {.tls = true});
  ::setenv("AZURE_OPENAI_API_KEY", "env-key", 1);
  AzureOpenAIEMInvoker::Options options;
  options.azure_endpoint = server.url("/openai/v1");
  // The deployment name is both sent as the request's `model` and returned by `model_name()`.
  options.azure_deployment = "emb-deploy";
  options.client_config = qorv_testing::trusting_client_config();
  // The key is read here: the variable is gone before `invoke` runs, yet the server still sees
  // `Bearer env-key`.
  AzureOpenAIEMInvoker invoker(std::move(options));
  ::unsetenv("AZURE_OPENAI_API_KEY");
  // The id holds the endpoint as well as the deployment, so deployments of the same name on two
  // endpoints get different ids.
  EXPECT_EQ(invoker.model_id(), "azure-openai/" + server.url("/openai/v1") + ":emb-deploy");
  EXPECT_EQ(invoker.model_name(), "emb-deploy");
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("hi"))), (Vector{4, 2}));
  server.verify();
}

}  // namespace openai_em_invoker_test
