// Embedding answers through the real invokers and a loopback peer: recorded bodies and the
// requests they answer, the entries' "index" as a permutation of the inputs, base64 vectors,
// the number reader against a whole JSON read, vLLM's bound on requests in flight, and base
// URLs with user information.
#include "qorv_inference/em_invoker/embeddings_answer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <random>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace embeddings_answer_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_inference::em_invoker::AzureOpenAIEMInvoker;
using qorv_inference::em_invoker::JinaEMInvoker;
using qorv_inference::em_invoker::OpenAIEMInvoker;
using qorv_inference::em_invoker::VLLMEMInvoker;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::Exchange;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;
namespace detail = qorv_inference::em_invoker::detail;

// Jina and vLLM take no transport from the caller: they trust the loopback certificate
// process-wide, set before the first TLS use.
const bool TRUSTS_LOOPBACK = qorv_testing::trust_loopback_process_wide();

// The request must be the recorded one (compared as JSON: key order included).
std::function<void(const ReceivedRequest&)> expect_request(const std::string& fixture) {
  const Json expected = fixture_json(fixture);
  return [expected](const ReceivedRequest& r) {
    EXPECT_EQ(Json::parse(r.body).dump(), expected.dump());
  };
}

OpenAIEMInvoker::Options openai_for(const ScriptedHttpServer& server) {
  OpenAIEMInvoker::Options options;
  options.model_name = "text-embedding-3-small";
  options.api_key = qorv_core::Secret("sk-test");
  options.base_url = server.url("/v1");
  options.client_config = qorv_testing::trusting_client_config();
  return options;
}

JinaEMInvoker::Options jina_for(const ScriptedHttpServer& server) {
  JinaEMInvoker::Options options;
  options.model_name = "jina-embeddings-v3";
  options.api_key = qorv_core::Secret("jina-key");
  options.base_url = server.url("/v1");
  return options;
}

VLLMEMInvoker::Options vllm_for(const ScriptedHttpServer& server) {
  VLLMEMInvoker::Options options;
  options.model_name = "served-embedder";
  options.base_url = server.url("/v1");
  return options;
}

// The vectors of a recorded answer, read whole by the JSON library: the oracle.
std::vector<Vector> vectors_in(const std::string& fixture) {
  std::vector<Vector> out;
  const Json body = fixture_json(fixture);
  for (const auto& entry : body["data"]) {
    out.push_back(entry["embedding"].get<Vector>());
  }
  return out;
}

TEST(EmbeddingAnswers, RecordedAnswersOverTlsInEveryFamily) {
  ScriptedHttpServer server(
      {{.target = "/v1/embeddings",
        .check = expect_request("openai_em/embeddings.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("openai_em/embeddings.json"))},
       {.target = "/openai/v1/embeddings",
        .check = expect_request("azure_openai/embeddings.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("azure_openai/embeddings.json"))},
       {.target = "/v1/embeddings",
        .check = expect_request("jina/embeddings.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("jina/embeddings.json"))},
       {.target = "/v1/embeddings",
        .check = expect_request("vllm/embedding.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("vllm/embedding.json"))}},
      {.tls = true});
  const std::vector<Vector> listed = vectors_in("openai_em/embeddings.json");

  auto openai_options = openai_for(server);
  openai_options.default_hyperparameters = Json{{"dimensions", 3}};
  OpenAIEMInvoker openai(std::move(openai_options));
  std::vector<EMContent> texts = {"alpha", "beta", "gamma"};
  // Put back in input order by "index", each number as a whole JSON read gives it.
  EXPECT_EQ(qorv_testing::run_loop(openai.invoke(std::move(texts))),
            (std::vector<Vector>{listed[1], listed[2], listed[0]}));

  AzureOpenAIEMInvoker::Options azure_options;
  azure_options.azure_endpoint = server.url("/openai/v1");
  azure_options.azure_deployment = "emb-deploy";
  azure_options.api_key = qorv_core::Secret("az-key");
  azure_options.client_config = qorv_testing::trusting_client_config();
  AzureOpenAIEMInvoker azure(std::move(azure_options));
  EXPECT_EQ(qorv_testing::run_loop(azure.invoke(EMContent("alpha"))), (Vector{0.25, -0.5}));

  ASSERT_TRUE(TRUSTS_LOOPBACK);
  auto jina_options = jina_for(server);
  jina_options.default_hyperparameters = Json{{"task", "retrieval.query"}};
  JinaEMInvoker jina(std::move(jina_options));
  std::vector<EMContent> two = {"a", "b"};
  EXPECT_EQ(qorv_testing::run_loop(jina.invoke(std::move(two))),
            (std::vector<Vector>{{1.0, 1.5}, {2.0, 2.5}}));

  VLLMEMInvoker vllm(vllm_for(server));
  EXPECT_EQ(qorv_testing::run_loop(vllm.invoke(EMContent("hi"))),
            vectors_in("vllm/embedding.json")[0]);
  server.verify();
}

TEST(EmbeddingAnswers, IndexesMustNameEachInputOnce) {
  struct Case {
    std::string answer;  // the entry of openai_em/answers.json: an answer to three inputs
    bool refused;
    std::vector<Vector> vectors;  // when accepted
  };
  const std::vector<Case> cases = {
      {"index_permuted", false, {{1}, {2}, {3}}},
      {"index_none", false, {{7}, {8}, {9}}},
      {"index_twice", true, {}},
      {"index_on_some", true, {}},
      {"index_past_the_inputs", true, {}},
      {"index_negative", true, {}},
      {"index_a_text", true, {}},
      {"index_short", true, {}},
  };
  for (const auto& c : cases) {
    const std::string body = qorv_testing::fixture_body("openai_em/answers.json", c.answer);
    ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body)},
                               {.response = ScriptedResponse::json(200, body)}},
                              {.tls = true});
    OpenAIEMInvoker openai(openai_for(server));
    const auto jina_options = jina_for(server);
    JinaEMInvoker jina(jina_options);
    for (int family = 0; family < 2; ++family) {
      std::vector<EMContent> texts = {"a", "b", "c"};
      auto call = family == 0 ? openai.invoke(std::move(texts)) : jina.invoke(std::move(texts));
      if (!c.refused) {
        EXPECT_EQ(qorv_testing::run_loop(std::move(call)), c.vectors) << c.answer;
        continue;
      }
      const auto error = qorv_testing::run_loop_error(std::move(call));
      const auto* invoker_error = exceptions::as_invoker_error(error);
      ASSERT_NE(invoker_error, nullptr) << c.answer;
      EXPECT_EQ(invoker_error->class_name(), "ProviderInternalError") << c.answer;
      EXPECT_NE(std::string(invoker_error->what()).find("\"index\""), std::string::npos)
          << invoker_error->what();
    }
  }
}

TEST(EmbeddingAnswers, Base64VectorsAreDecodedWhereTheRequestAskedForThem) {
  const Vector floats = {0.5, -1.25, static_cast<double>(3.0e-3f)};
  ScriptedHttpServer server(
      {{.check = expect_request("openai_em/embeddings_base64.request.json"),
        .response = ScriptedResponse::json(200, read_fixture("openai_em/embeddings_base64.json"))},
       {.response = ScriptedResponse::json(200, read_fixture("jina/embeddings_base64.json"))},
       {.response = ScriptedResponse::json(200, read_fixture("vllm/embedding_base64.json"))}},
      {.tls = true});
  auto openai_options = openai_for(server);
  openai_options.default_hyperparameters = Json{{"encoding_format", "base64"}};
  OpenAIEMInvoker openai(std::move(openai_options));
  EXPECT_EQ(qorv_testing::run_loop(openai.invoke(EMContent("alpha"))), floats);
  auto jina_options = jina_for(server);
  jina_options.default_hyperparameters = Json{{"embedding_type", "base64"}};
  JinaEMInvoker jina(std::move(jina_options));
  EXPECT_EQ(qorv_testing::run_loop(jina.invoke(EMContent("alpha"))), floats);
  auto vllm_options = vllm_for(server);
  vllm_options.default_hyperparameters = Json{{"encoding_format", "base64"}};
  VLLMEMInvoker vllm(std::move(vllm_options));
  EXPECT_EQ(qorv_testing::run_loop(vllm.invoke(EMContent("alpha"))), floats);
  server.verify();

  EXPECT_FALSE(detail::float32_base64_vector("AAAA"));      // 3 bytes: no whole float
  EXPECT_FALSE(detail::float32_base64_vector("AAA=AAAA"));  // padding inside
  EXPECT_FALSE(detail::float32_base64_vector("AA*AAA=="));
  EXPECT_EQ(detail::float32_base64_vector(""), Vector{});
}

TEST(EmbeddingAnswers, TheNumberReaderEqualsAWholeJsonRead) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Json data = Json::array();
  for (int i = 0; i < 8; ++i) {
    Json numbers = Json::array();
    for (int j = 0; j < 300; ++j) numbers.push_back(std::ldexp(unit(random), (j % 40) - 30));
    numbers.push_back(-0.0);
    numbers.push_back(12345678901234567);
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", numbers}});
  }
  // Spacing and escapes around the numbers that the reader must pass over.
  const std::string body = R"({ "object" : "list", "note": "a \"quoted\" ], text",)"
                           "\n" +
                           std::string(R"( "data" :  )") + data.dump(2) +
                           R"(, "usage": {"prompt_tokens": 8, "nested": [[{}]]} })";
  const Json whole = Json::parse(body);
  detail::EmbeddingsAnswer answer = detail::read_embeddings_answer(body, {});
  ASSERT_EQ(answer.read.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(answer.read[i].embedding);  // read straight, not through a tree
    EXPECT_EQ(answer.vector(i, "embedding"), whole["data"][i]["embedding"].get<Vector>());
  }
  EXPECT_EQ(answer.body["usage"], whole["usage"]);
  EXPECT_EQ(answer.body["note"], whole["note"]);
  // A whole text that is one number list (a Hugging Face answer, a Snowflake cell); anything
  // else is left to the whole reading.
  const std::vector<std::pair<std::string, std::optional<Vector>>> texts = {
      {" [1, -0.5e-3,\n2] ", Vector{1, -0.5e-3, 2}},
      {"[]", Vector{}},
      {"[1, 2] x", std::nullopt},
      {"[[1, 2]]", std::nullopt},
      {"[1, 1e999]", std::nullopt},
      {"[1, NaN]", std::nullopt},
      {"[1, 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : texts)
    EXPECT_EQ(detail::number_list_text(text), expected) << text;
  // A list of number lists at a path (the Bedrock Cohere family's answer), or none, with
  // nothing read whole, for any other form.
  using Lists = std::vector<Vector>;
  const std::vector<std::pair<std::string, std::optional<Lists>>> lists = {
      {R"({"id": "e", "embeddings": [[1, 2], [3]], "texts": ["a \"b\""]})", Lists{{1, 2}, {3}}},
      {R"({"embeddings": []})", Lists{}},
      {R"({"embeddings": [[1, "a"]]})", std::nullopt},
      {R"({"embeddings": {"float": [[1]]}})", std::nullopt},
      {R"({"embeddings": [[1e999]]})", std::nullopt},
      {R"({"id": "e"})", std::nullopt},
      {"[[1]]", std::nullopt},
  };
  for (const auto& [text, expected] : lists) {
    EXPECT_EQ(detail::skimmed_vector_list(text, {"embeddings"}), expected) << text;
  }
  // Another shape is read whole, and a body that is not JSON is the table's error.
  detail::EmbeddingsAnswer list = detail::read_embeddings_answer("[1,2]", {});
  EXPECT_EQ(list.body, Json::parse("[1,2]"));
  EXPECT_THROW((void)detail::read_embeddings_answer(R"({"data":[{"embedding":[1,]}]})", {}),
               qorv_clients::ProviderError);
}

TEST(VLLMConnectionPool, ABatchWaitsForAConnectionInsteadOfOpeningOnePerInput) {
  constexpr int INPUTS = 40;
  ScriptedHttpServer server(
      {}, {.fallback = [](const ReceivedRequest&) {
        return ScriptedResponse::json(200, qorv_testing::fixture_body("vllm/answers.json", "one"))
            .delay_first(5ms);
      }});
  auto options = vllm_for(server);
  options.model_kwargs = Json{{"limits", {{"max_connections", 4}}}};
  VLLMEMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker.max_connections(), 4U);
  std::vector<EMContent> texts(INPUTS, EMContent("x"));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(texts))).size(),
            static_cast<std::size_t>(INPUTS));
  EXPECT_LE(server.connections(), 4U);
  EXPECT_EQ(server.received().size(), static_cast<std::size_t>(INPUTS));

  VLLMEMInvoker defaults(vllm_for(server));
  EXPECT_EQ(defaults.max_connections(), qorv_inference::em_invoker::VLLM_DEFAULT_MAX_CONNECTIONS);
  auto unbounded = vllm_for(server);
  unbounded.model_kwargs = Json{{"limits", {{"max_connections", nullptr}}}};
  EXPECT_FALSE(VLLMEMInvoker(std::move(unbounded)).max_connections());
  for (const Json& wrong :
       {Json{{"limits", {{"max_connections", 0}}}}, Json{{"limits", {{"max_connections", "4"}}}}}) {
    auto o = vllm_for(server);
    o.model_kwargs = wrong;
    EXPECT_THROW(VLLMEMInvoker rejected(std::move(o)), qorv_core::ValueError) << wrong.dump();
  }
  for (const Json& wrong :
       {Json{{"limits", {{"pool", 1}}}}, Json{{"limits", 3}}, Json{{"proxy", "x"}}}) {
    auto o = vllm_for(server);
    o.model_kwargs = wrong;
    EXPECT_THROW(VLLMEMInvoker rejected(std::move(o)), qorv_core::TypeError) << wrong.dump();
  }
}

TEST(EmbeddingBaseUrls, UserInformationIsRefusedAndNeverPrinted) {
  auto refused = [](auto construct) {
    try {
      construct();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  };
  const std::string url = "https://me:hunter2-pw@example.com/v1";
  refused([&] {
    VLLMEMInvoker::Options o;
    o.model_name = "m";
    o.base_url = url;
    VLLMEMInvoker invoker(std::move(o));
  });
  refused([&] {
    JinaEMInvoker::Options o;
    o.model_name = "m";
    o.api_key = qorv_core::Secret("k");
    o.base_url = url;
    JinaEMInvoker invoker(std::move(o));
  });
  // The endpoint's suffix error would show the URL: user information is refused first,
  // whatever the suffix.
  for (const std::string& endpoint :
       {url, std::string("https://me:hunter2-pw@x.example.com/openai/v1")}) {
    refused([&] {
      AzureOpenAIEMInvoker::Options o;
      o.azure_endpoint = endpoint;
      o.azure_deployment = "d";
      o.api_key = qorv_core::Secret("k");
      AzureOpenAIEMInvoker invoker(std::move(o));
    });
  }
}

}  // namespace embeddings_answer_test
