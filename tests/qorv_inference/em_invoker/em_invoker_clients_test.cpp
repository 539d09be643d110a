// What the embedding families' clients are built from and how often they ask: every
// `model_kwargs` entry reaches the client or fails construction, Vertex AI mints one token
// per expiry whatever the number of calls, a Snowflake 200 is the answer (never polled), and
// the families that send one request per input keep within the client's connection pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace em_invoker_clients_test {
namespace {

using qorv_core::Json;
using qorv_inference::em_invoker::BaseEMInvoker;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace em = qorv_inference::em_invoker;

struct KwargsFamily {
  const char* name;
  std::function<std::shared_ptr<BaseEMInvoker>(const ScriptedHttpServer&, Json kwargs)> make;
  std::string answer;
};

const std::vector<KwargsFamily>& kwargs_families() {
  static const std::vector<KwargsFamily> all = {
      {"cohere",
       [](const ScriptedHttpServer& server, Json kwargs) {
         em::CohereEMInvoker::Options o;
         o.model_name = "embed-v4.0";
         o.api_key = qorv_core::Secret("co-key");
         o.base_url = server.url("");
         o.default_hyperparameters = Json{{"truncate", "END"}};
         o.model_kwargs = std::move(kwargs);
         return std::make_shared<em::CohereEMInvoker>(std::move(o));
       },
       R"({"embeddings": {"float": [[0.5, 1]]}})"},
      {"voyage",
       [](const ScriptedHttpServer& server, Json kwargs) {
         em::VoyageEMInvoker::Options o;
         o.model_name = "voyage-3.5";
         o.api_key = qorv_core::Secret("vo-key");
         kwargs["base_url"] = server.url("/v1");
         o.model_kwargs = std::move(kwargs);
         return std::make_shared<em::VoyageEMInvoker>(std::move(o));
       },
       R"({"data": [{"embedding": [0.5, 1], "index": 0}]})"},
      {"huggingface",
       [](const ScriptedHttpServer& server, Json kwargs) {
         em::HuggingFaceEMInvoker::Options o;
         o.model_name = "BAAI/bge-small-en-v1.5";
         o.api_key = qorv_core::Secret("hf-token");
         kwargs["base_url"] = server.url("/embed");
         o.model_kwargs = std::move(kwargs);
         return std::make_shared<em::HuggingFaceEMInvoker>(std::move(o));
       },
       "[0.5, 1]"},
  };
  return all;
}

// The client takes every entry it knows (its headers reach the wire) and refuses the others
// at construction, naming them: none is dropped without a word.
TEST(EMInvokerClients, EveryModelKwargsEntryReachesTheClientOrFailsConstruction) {
  for (const KwargsFamily& family : kwargs_families()) {
    SCOPED_TRACE(family.name);
    ScriptedHttpServer server({{.response = ScriptedResponse::json(200, family.answer)}});
    auto invoker = family.make(server, Json{{"headers", {{"X-Team", "search"}}}});
    EXPECT_EQ(qorv_testing::run_loop(invoker->invoke(EMContent("hi"))), (Vector{0.5, 1}));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].headers.get("X-Team").value_or(""), "search");

    try {
      family.make(server, Json{{"no_such_option", 1}});
      ADD_FAILURE() << "an unknown entry was accepted";
    } catch (const qorv_core::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("'no_such_option'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(family.make(server, Json{{"headers", {{"X-Bad", "a\r\nb: c"}}}}),
                 qorv_core::ValueError);
    EXPECT_EQ(server.received().size(), 1u);
  }
}

Json service_account(const std::string& token_uri) {
  return {{"type", "service_account"},
          {"project_id", "proj-1"},
          {"private_key_id", "kid-1"},
          {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
          {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
          {"token_uri", token_uri}};
}

// The credentials are built once, and so is their token: one exchange per expiry, however
// many calls (one after another, or at once) the invoker makes.
TEST(EMInvokerClients, VertexMintsOneTokenForManyCalls) {
  qorv_testing::ServerOptions options;
  options.fallback = [](const ReceivedRequest& r) {
    if (r.target == "/token") {
      return ScriptedResponse::json(200, R"({"access_token":"ya29.e","expires_in":3600})");
    }
    return ScriptedResponse::json(200, R"({"predictions": [{"embeddings": {"values": [1, 2]}}]})");
  };
  ScriptedHttpServer server({}, std::move(options));
  em::GoogleEMInvoker::Options o;
  o.model_name = "text-embedding-005";
  o.credentials_info = service_account(server.url("/token"));
  o.project_id = "proj-9";
  o.location = "europe-west4";
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  em::GoogleEMInvoker invoker(std::move(o));
  // At once first: the calls wait for the one exchange in flight.
  auto many = [&]() -> qorv_core::Task<std::size_t> {
    std::vector<qorv_core::Task<Vector>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(invoker.invoke(EMContent("hi")));
    std::vector<Vector> got = co_await qorv_core::parallel_gather(std::move(calls));
    co_return got.size();
  };
  EXPECT_EQ(qorv_testing::run_loop(many()), 20u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("hi"))), (Vector{1, 2}));
  }
  std::size_t exchanges = 0;
  std::size_t predictions = 0;
  for (const auto& r : server.received()) (r.target == "/token" ? exchanges : predictions) += 1;
  EXPECT_EQ(exchanges, 1u);
  EXPECT_EQ(predictions, 23u);
  for (const auto& r : server.received()) {
    if (r.target != "/token") {
      EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer ya29.e");
    }
  }
}

// 200 is the statement done with its result set, 202 still running: a 200 without a result
// set, or a 202 without the handle to poll, is the invalid-response error at once, one POST
// and no GET.
TEST(EMInvokerClients, ASnowflake200WithoutAResultSetIsNeverPolled) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, ""},
      {200, "{}"},
      {200, R"({"statementHandle": "h-1", "message": "Statement executed successfully."})"},
      {202, R"({"message": "Asynchronous execution in progress."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    qorv_testing::ServerOptions options;
    options.fallback = [&c](const ReceivedRequest&) {
      return ScriptedResponse::json(c.status, c.body);
    };
    ScriptedHttpServer server({}, std::move(options));
    em::SnowflakeEMInvoker::Options o;
    o.model_name = "e5-base-v2";
    o.connection_config = Json{{"account", "myorg-acct"},
                               {"user", "embedder"},
                               {"authenticator", "programmatic_access_token"},
                               {"token", "pat-secret"},
                               {"host", "127.0.0.1"},
                               {"port", server.port()},
                               {"protocol", "http"}};
    o.poll_interval = std::chrono::milliseconds(1);
    o.retry_config = Json{{"max_retries", 2}, {"timeout", 10.0}};
    em::SnowflakeEMInvoker invoker(std::move(o));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("hi")));
    const auto* invoker_error = qorv_inference::exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr);
    EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].method, "POST");
  }
}

// The number n of an input "input-n-end", found in a request body of any encoding.
double input_number(const std::string& body) {
  const std::size_t at = body.find("input-");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + 6, body.find("-end", at) - at - 6));
}

struct FanOutFamily {
  const char* name;
  std::function<std::shared_ptr<BaseEMInvoker>(const ScriptedHttpServer&)> make;
  // The answer carrying one vector of the given value.
  std::function<std::string(double)> answer;
};

// A call sends one request per input, all at once; the client's pool (100 connections, as
// the providers' own HTTP clients have) bounds them, so a large batch waits for a free
// connection instead of opening one per input, and reuses the ones it opened. The vectors
// come back in input order.
TEST(EMInvokerClients, OneRequestPerInputFamiliesStayWithinTheClientsPool) {
  constexpr int INPUTS = 1000;
  constexpr std::size_t POOL = 100;
  const std::vector<FanOutFamily> families = {
      {"twelvelabs",
       [](const ScriptedHttpServer& server) {
         em::TwelveLabsEMInvoker::Options o;
         o.model_name = "marengo3.0";
         o.api_key = qorv_core::Secret("tl-key");
         o.model_kwargs = Json{{"base_url", server.url("/v1.3")}};
         return std::make_shared<em::TwelveLabsEMInvoker>(std::move(o));
       },
       [](double n) {
         return R"({"text_embedding": {"segments": [{"float": [)" + Json(n).dump() + "]}]}}";
       }},
      {"huggingface",
       [](const ScriptedHttpServer& server) {
         em::HuggingFaceEMInvoker::Options o;
         o.model_name = server.url("/embed");
         o.api_key = qorv_core::Secret("hf-token");
         return std::make_shared<em::HuggingFaceEMInvoker>(std::move(o));
       },
       [](double n) { return "[" + Json(n).dump() + "]"; }},
      {"vllm",
       [](const ScriptedHttpServer& server) {
         em::VLLMEMInvoker::Options o;
         o.model_name = "served-embedder";
         o.base_url = server.url("/v1");
         return std::make_shared<em::VLLMEMInvoker>(std::move(o));
       },
       [](double n) { return R"({"data": [{"embedding": [)" + Json(n).dump() + "]}]}"; }},
  };
  for (const FanOutFamily& family : families) {
    SCOPED_TRACE(family.name);
    qorv_testing::ServerOptions options;
    options.max_connections = 100000;
    options.fallback = [&family](const ReceivedRequest& r) {
      return ScriptedResponse::json(200, family.answer(input_number(r.body)));
    };
    ScriptedHttpServer server({}, std::move(options));
    auto invoker = family.make(server);
    std::vector<EMContent> inputs;
    std::vector<Vector> expected;
    for (int i = 0; i < INPUTS; ++i) {
      inputs.emplace_back("input-" + std::to_string(i) + "-end");
      expected.push_back(Vector{static_cast<double>(i)});
    }
    EXPECT_EQ(qorv_testing::run_loop(invoker->invoke(std::move(inputs)), std::chrono::seconds(120)),
              expected);
    EXPECT_EQ(server.received().size(), static_cast<std::size_t>(INPUTS));
    EXPECT_LE(server.peak_connections(), POOL);
    // Connections are reused across the batch, not closed and reopened as requests end.
    EXPECT_LE(server.connections(), POOL);
    EXPECT_TRUE(server.failures().empty());
  }
}

}  // namespace
}  // namespace em_invoker_clients_test
