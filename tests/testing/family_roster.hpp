// Every invoker family as one row: how to build it against a loopback server, what it keeps
// between calls and what `release_resources` does with it, one call, and the one answer the
// server gives that call. Tables of behaviour every family shares (lifecycle, descriptors,
// faults) run over these rows instead of writing each family again.
//
//   for (const qorv_testing::FamilyRow& row : qorv_testing::family_roster()) {
//     qorv_testing::ScriptedHttpServer server({}, row.server_options());
//     qorv_testing::RosterInvoker invoker = row.make(server, {});
//     qorv_testing::run_on(io, invoker.call());
//     qorv_testing::run_on(io, invoker.release());
//   }
//
// The server answers every request from the row's `answer` (its `fallback`), so a row serves
// any number of calls; a request to another target gets a 404 and fails the call. Calls use no
// retry, so a failed attempt shows instead of being mended by a second one on a new socket.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/kwargs.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_inference/schema/config.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace qorv_testing {

enum class InvokerKind { LM, EM, DM };

// What an invoker keeps between calls in its default lifecycle, as its family documents it.
enum class ClientKeeping {
  // A client for each call, closed when the call ends: the hosts of the persistent client
  // mixin in their default (ephemeral) lifecycle, and families that build one per call.
  PER_CALL,
  // One client for the invoker's life, kept through `release_resources`; its idle
  // connections end when the event loop they were made on shuts down, at the latest.
  FOR_LIFE,
  // One client for the invoker's life whose connections `release_resources` closes.
  FOR_LIFE_CLOSED_BY_RELEASE,
};

struct RosterSetup {
  // Hosts only: a persistent client configuration whose client the invoker owns, so
  // `release_resources` closes it.
  bool persistent = false;
};

// One built invoker. `owner` holds it; `call` and `release` only point at it, so dropping
// `owner` destroys the invoker whatever closures are still around.
struct RosterInvoker {
  std::shared_ptr<void> owner{};
  // One call; fails (std::runtime_error) when the answer maps to nothing.
  std::function<qorv_core::Task<void>()> call{};
  std::function<qorv_core::Task<void>()> release{};
};

struct FamilyRow {
  std::string name;
  InvokerKind kind = InvokerKind::LM;
  // Carries the persistent client mixin: ephemeral by default, persistent on request.
  bool host = false;
  ClientKeeping keeping = ClientKeeping::PER_CALL;
  bool tls = false;
  // The request target of the call; a request elsewhere gets a 404.
  std::string target;
  // Besides `target`, the token exchange the call makes first (service-account rows).
  std::string token_target{};
  std::function<ScriptedResponse(const ReceivedRequest&)> answer;
  std::function<RosterInvoker(const ScriptedHttpServer&, const RosterSetup&)> make;

  ServerOptions server_options() const {
    ServerOptions o;
    o.tls = tls;
    o.lifetime = std::chrono::milliseconds(120000);
    o.fallback = [target = target, token = token_target,
                  answer = answer](const ReceivedRequest& r) -> ScriptedResponse {
      if (!token.empty() && r.target == token) {
        return ScriptedResponse::json(200, R"({"access_token":"ya29.roster","expires_in":3600})");
      }
      if (r.target != target) return ScriptedResponse::json(404, R"({"error":"wrong target"})");
      return answer(r);
    };
    return o;
  }
};

namespace roster_detail {

using qorv_core::Json;
using qorv_core::Secret;
namespace qs = qorv_inference::schema;
namespace lm = qorv_inference::lm_invoker;
namespace em = qorv_inference::em_invoker;
namespace dm = qorv_inference::dm_invoker;

inline Json no_retry() {
  return Json{{"max_retries", 0}, {"timeout", 10.0}};
}

inline std::shared_ptr<const qs::ClientConfig> persistent_config() {
  qs::ClientConfigOptions c;
  c.lifecycle = qs::ClientLifecycle::PERSISTENT;
  return qs::ClientConfig::create(std::move(c));
}

// Options of a host: no retry, and a persistent configuration when the setup asks for one.
template <typename Options>
void common(Options& o, const RosterSetup& s) {
  o.retry_config = no_retry();
  if (s.persistent) o.client_config = persistent_config();
}

// A transport trusting the loopback certificate, for the TLS rows.
inline std::shared_ptr<qorv_support::http::Client> trusting_transport() {
  return trusting_client_config()->http_client();
}

template <typename Invoker>
qorv_core::Task<void> lm_call(Invoker* invoker) {
  lm::InvokeOptions options;
  qs::LMInput input = std::string("Hi");
  qs::LMOutput out = co_await invoker->invoke(std::move(input), std::move(options));
  if (out.text().empty()) throw std::runtime_error("the answer has no text");
}

template <typename Invoker>
qorv_core::Task<void> em_call(Invoker* invoker) {
  std::optional<Json> hyperparameters;
  std::optional<Json> trace_attributes;
  qs::Vector v = co_await invoker->invoke(qs::EMContent("x"), std::move(hyperparameters),
                                          std::move(trace_attributes));
  if (v.empty()) throw std::runtime_error("the answer has no vector");
}

template <typename Invoker>
qorv_core::Task<void> dm_call(Invoker* invoker) {
  qs::OrderedMap<qs::DMQuestion> questions = {{"refund", qs::DMQuestion::noul("Refund?")}};
  std::optional<Json> hyperparameters;
  std::optional<Json> trace_attributes;
  qs::DMOutput out =
      co_await invoker->invoke(qs::DMContent("s"), std::move(questions), std::move(hyperparameters),
                               std::move(trace_attributes));
  if (out.answers.empty()) throw std::runtime_error("the answer has no decision");
}

template <typename Invoker>
qorv_core::Task<void> release_of(Invoker* invoker) {
  co_await invoker->release_resources();
}

template <typename Invoker, typename Call>
RosterInvoker wrap(std::shared_ptr<Invoker> invoker, Call call) {
  Invoker* raw = invoker.get();
  return {std::move(invoker), [raw, call] { return call(raw); }, [raw] { return release_of(raw); }};
}

template <typename Invoker>
RosterInvoker lm_invoker(typename Invoker::Options o) {
  return wrap(std::make_shared<Invoker>(std::move(o)), [](Invoker* i) { return lm_call(i); });
}
template <typename Invoker>
RosterInvoker em_invoker(typename Invoker::Options o) {
  return wrap(std::make_shared<Invoker>(std::move(o)), [](Invoker* i) { return em_call(i); });
}
template <typename Invoker>
RosterInvoker dm_invoker(typename Invoker::Options o) {
  return wrap(std::make_shared<Invoker>(std::move(o)), [](Invoker* i) { return dm_call(i); });
}

inline std::function<ScriptedResponse(const ReceivedRequest&)> body(std::string text) {
  return [text = std::move(text)](const ReceivedRequest&) {
    return ScriptedResponse::json(200, text);
  };
}

inline Json service_account(const std::string& token_uri) {
  return {{"type", "service_account"},
          {"project_id", "proj-1"},
          {"private_key_id", "kid-1"},
          {"private_key", TlsCertificate::self_signed().key_pem},
          {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
          {"token_uri", token_uri}};
}

inline Json snowflake_connection(const ScriptedHttpServer& server, bool key_pair) {
  Json c = {{"account", "myorg-acct"},
            {"user", "embedder"},
            {"host", "127.0.0.1"},
            {"port", server.port()}};
  if (key_pair) {
    c["private_key"] = TlsCertificate::self_signed().key_pem;
    c["protocol"] = "https";
  } else {
    c["authenticator"] = "programmatic_access_token";
    c["token"] = "pat-secret";
    c["protocol"] = "http";
  }
  return c;
}

constexpr const char* VERTEX =
    "/v1beta1/projects/proj-9/locations/europe-west4/publishers/google/models/";

inline std::vector<FamilyRow> language_models() {
  std::vector<FamilyRow> rows;
  const std::string chat = read_fixture("openai_chat_completions/text.json");
  rows.push_back({"OpenAI Responses", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/v1/responses", "", body(read_fixture("openai/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::OpenAILMInvoker::Options o;
                    o.model_name = "gpt-4.1";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/v1");
                    common(o, setup);
                    return lm_invoker<lm::OpenAILMInvoker>(std::move(o));
                  }});
  rows.push_back({"Azure OpenAI", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/openai/v1/responses", "", body(read_fixture("openai/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::AzureOpenAILMInvokerOptions o;
                    o.azure_endpoint = s.url("/openai/v1");
                    o.azure_deployment = "my-deployment";
                    o.api_key = Secret("az-key");
                    common(o, setup);
                    return lm_invoker<lm::AzureOpenAILMInvoker>(std::move(o));
                  }});
  rows.push_back({"Chat Completions", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/v1/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::OpenAIChatCompletionsLMInvoker::Options o;
                    o.model_name = "gpt-4.1";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/v1");
                    common(o, setup);
                    return lm_invoker<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
                  }});
  rows.push_back({"DeepSeek", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/v1/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::DeepSeekLMInvoker::Options o;
                    o.model_name = "deepseek-chat";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/v1");
                    common(o, setup);
                    return lm_invoker<lm::DeepSeekLMInvoker>(std::move(o));
                  }});
  rows.push_back({"OpenRouter", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/api/v1/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::OpenRouterLMInvoker::Options o;
                    o.model_name = "openai/gpt-4o-mini";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/api/v1");
                    common(o, setup);
                    return lm_invoker<lm::OpenRouterLMInvoker>(std::move(o));
                  }});
  rows.push_back({"SEA-LION", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/v1/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::SeaLionLMInvoker::Options o;
                    o.model_name = "aisingapore/Gemma-SEA-LION-v4-27B-IT";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/v1");
                    common(o, setup);
                    return lm_invoker<lm::SeaLionLMInvoker>(std::move(o));
                  }});
  rows.push_back({"Snowflake LM", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/api/v2/cortex/v1/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::SnowflakeLMInvoker::Options o;
                    o.model_name = "claude-sonnet-4-5";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/api/v2/cortex/v1");
                    common(o, setup);
                    return lm_invoker<lm::SnowflakeLMInvoker>(std::move(o));
                  }});
  rows.push_back({"Portkey", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/v1/chat/completions", "", body(read_fixture("portkey/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::PortkeyLMInvoker::Options o;
                    o.model_name = "@openai-custom/gpt-5-nano";
                    o.api_key = Secret("pk-1");
                    o.base_url = s.url("/v1");
                    common(o, setup);
                    return lm_invoker<lm::PortkeyLMInvoker>(std::move(o));
                  }});
  // Chat Completions classes that are no hosts: each call makes and closes its own client.
  rows.push_back({"LiteLLM", InvokerKind::LM, false, ClientKeeping::PER_CALL, false,
                  "/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    lm::LiteLLMLMInvoker::Options o;
                    o.model_id = "openai/gpt-4o-mini";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("");
                    o.retry_config = no_retry();
                    return lm_invoker<lm::LiteLLMLMInvoker>(std::move(o));
                  }});
  rows.push_back({"Datasaur", InvokerKind::LM, false, ClientKeeping::PER_CALL, false,
                  "/v1/chat/completions", "", body(chat),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    lm::DatasaurLMInvoker::Options o;
                    o.base_url = s.url("/v1");
                    o.api_key = Secret("k");
                    o.retry_config = no_retry();
                    return lm_invoker<lm::DatasaurLMInvoker>(std::move(o));
                  }});
  // Built from its model id, as callers of the LangChain family do, over Chat Completions.
  rows.push_back({"LangChain", InvokerKind::LM, false, ClientKeeping::PER_CALL, false,
                  "/v1/chat/completions", "", body(read_fixture("langchain/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    std::shared_ptr<lm::BaseLMInvoker> invoker = lm::build_lm_invoker(
                        "langchain/qorv_inference.ChatCompletions:gpt-4.1-mini",
                        qorv_core::Value(Json{{"api_key", "sk-lc"}, {"base_url", s.url("/v1")}}),
                        qorv_core::Kwargs{{"retry_config", no_retry()}});
                    return wrap(std::move(invoker),
                                [](lm::BaseLMInvoker* i) { return lm_call(i); });
                  }});
  rows.push_back({"Anthropic", InvokerKind::LM, true, ClientKeeping::PER_CALL, false,
                  "/v1/messages", "", body(read_fixture("anthropic/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    lm::AnthropicLMInvokerOptions o;
                    o.model_name = "claude-sonnet-4-6";
                    o.api_key = Secret("sk-ant-test");
                    o.model_kwargs = Json{{"base_url", s.url("")}};
                    common(o, setup);
                    return lm_invoker<lm::AnthropicLMInvoker>(std::move(o));
                  }});
  rows.push_back({"Google Gemini API", InvokerKind::LM, false, ClientKeeping::FOR_LIFE, false,
                  "/v1beta/models/gemini-2.5-flash:generateContent", "",
                  body(read_fixture("google/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    lm::GoogleLMInvokerOptions o;
                    o.model_name = "gemini-2.5-flash";
                    o.api_key = Secret("g-key");
                    o.model_kwargs = Json{{"base_url", s.url("")}};
                    o.retry_config = no_retry();
                    return lm_invoker<lm::GoogleLMInvoker>(std::move(o));
                  }});
  // The token exchange goes to the loopback server too, over the same TLS transport.
  rows.push_back(
      {"Google Vertex (service account)", InvokerKind::LM, false, ClientKeeping::FOR_LIFE, true,
       std::string(VERTEX) + "gemini-2.5-flash:generateContent", "/token",
       body(read_fixture("google/text.json")), [](const ScriptedHttpServer& s, const RosterSetup&) {
         lm::GoogleLMInvokerOptions o;
         o.model_name = "gemini-2.5-flash";
         o.credentials_info = service_account(s.url("/token"));
         o.project_id = "proj-9";
         o.location = "europe-west4";
         o.model_kwargs = Json{{"base_url", s.url("")}};
         o.http_client = trusting_transport();
         o.retry_config = no_retry();
         return lm_invoker<lm::GoogleLMInvoker>(std::move(o));
       }});
  // A client per call, over the invoker's kept connections.
  rows.push_back({"Bedrock", InvokerKind::LM, false, ClientKeeping::FOR_LIFE, false,
                  "/model/anthropic.claude-3-5-haiku-20241022-v1%3A0/converse", "",
                  body(read_fixture("bedrock/text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    lm::BedrockLMInvokerOptions o;
                    o.model_name = "anthropic.claude-3-5-haiku-20241022-v1:0";
                    o.access_key_id = Secret("AKIDROSTER");
                    o.secret_access_key = Secret("roster/secret");
                    o.region_name = "eu-north-1";
                    o.model_kwargs = Json{{"endpoint_url", s.url("")}};
                    o.retry_config = no_retry();
                    return lm_invoker<lm::BedrockLMInvoker>(std::move(o));
                  }});
  return rows;
}

inline std::vector<FamilyRow> embedding_models() {
  std::vector<FamilyRow> rows;
  rows.push_back({"OpenAI embeddings", InvokerKind::EM, true, ClientKeeping::PER_CALL, false,
                  "/v1/embeddings", "", body(read_fixture("azure_openai/embeddings.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    em::OpenAIEMInvoker::Options o;
                    o.model_name = "text-embedding-3-small";
                    o.api_key = Secret("sk-test");
                    o.base_url = s.url("/v1");
                    common(o, setup);
                    return em_invoker<em::OpenAIEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Azure OpenAI embeddings", InvokerKind::EM, true, ClientKeeping::PER_CALL, false,
                  "/openai/v1/embeddings", "", body(read_fixture("azure_openai/embeddings.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    em::AzureOpenAIEMInvoker::Options o;
                    o.azure_endpoint = s.url("/openai/v1");
                    o.azure_deployment = "emb-deploy";
                    o.api_key = Secret("az-key");
                    common(o, setup);
                    return em_invoker<em::AzureOpenAIEMInvoker>(std::move(o));
                  }});
  rows.push_back({"vLLM embeddings", InvokerKind::EM, false, ClientKeeping::FOR_LIFE, false,
                  "/v1/embeddings", "", body(fixture_body("vllm/answers.json", "one")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::VLLMEMInvoker::Options o;
                    o.model_name = "served-embedder";
                    o.base_url = s.url("/v1");
                    o.retry_config = no_retry();
                    return em_invoker<em::VLLMEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Jina embeddings", InvokerKind::EM, false, ClientKeeping::FOR_LIFE, false,
                  "/v1/embeddings", "", body(fixture_body("jina/answers.json", "one")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::JinaEMInvoker::Options o;
                    o.model_name = "jina-embeddings-v3";
                    o.api_key = Secret("jina-key");
                    o.base_url = s.url("/v1");
                    o.retry_config = no_retry();
                    return em_invoker<em::JinaEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Cohere embeddings", InvokerKind::EM, false, ClientKeeping::FOR_LIFE, false,
                  "/v2/embed", "", body(read_fixture("cohere/run_text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::CohereEMInvoker::Options o;
                    o.model_name = "embed-english-v2.0";
                    o.api_key = Secret("co-key");
                    o.base_url = s.url("");
                    o.retry_config = no_retry();
                    return em_invoker<em::CohereEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Voyage embeddings", InvokerKind::EM, false, ClientKeeping::FOR_LIFE, false,
                  "/v1/embeddings", "",
                  body(R"({"object":"list","data":[{"object":"embedding","embedding":[0.5,-1.25],)"
                       R"("index":0}],"model":"voyage-3.5","usage":{"total_tokens":1}})"),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::VoyageEMInvoker::Options o;
                    o.model_name = "voyage-3.5";
                    o.api_key = Secret("vo-key");
                    o.model_kwargs = Json{{"base_url", s.url("/v1")}};
                    o.retry_config = no_retry();
                    return em_invoker<em::VoyageEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Hugging Face embeddings", InvokerKind::EM, false,
                  ClientKeeping::FOR_LIFE_CLOSED_BY_RELEASE, false, "/embed", "",
                  body(read_fixture("huggingface/vector.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::HuggingFaceEMInvoker::Options o;
                    o.model_name = s.url("/embed");
                    o.api_key = Secret("hf-token");
                    o.retry_config = no_retry();
                    return em_invoker<em::HuggingFaceEMInvoker>(std::move(o));
                  }});
  rows.push_back({"TwelveLabs embeddings", InvokerKind::EM, false, ClientKeeping::FOR_LIFE, false,
                  "/v1.3/embed", "", body(read_fixture("twelvelabs/embed_text.json")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::TwelveLabsEMInvoker::Options o;
                    o.model_name = "marengo3.0";
                    o.api_key = Secret("tl-key");
                    o.model_kwargs = Json{{"base_url", s.url("/v1.3")}};
                    o.retry_config = no_retry();
                    return em_invoker<em::TwelveLabsEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Snowflake embeddings (token)", InvokerKind::EM, false, ClientKeeping::FOR_LIFE,
                  false, "/api/v2/statements", "",
                  body(fixture_body("snowflake_em/answers.json", "one")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::SnowflakeEMInvoker::Options o;
                    o.model_name = "e5-base-v2";
                    o.connection_config = snowflake_connection(s, false);
                    o.poll_interval = std::chrono::milliseconds(1);
                    o.retry_config = no_retry();
                    return em_invoker<em::SnowflakeEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Snowflake embeddings (key pair)", InvokerKind::EM, false,
                  ClientKeeping::FOR_LIFE, true, "/api/v2/statements", "",
                  body(fixture_body("snowflake_em/answers.json", "one")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::SnowflakeEMInvoker::Options o;
                    o.model_name = "e5-base-v2";
                    o.connection_config = snowflake_connection(s, true);
                    o.http_client = trusting_transport();
                    o.poll_interval = std::chrono::milliseconds(1);
                    o.retry_config = no_retry();
                    return em_invoker<em::SnowflakeEMInvoker>(std::move(o));
                  }});
  rows.push_back({"Google embeddings (Gemini API)", InvokerKind::EM, false, ClientKeeping::PER_CALL,
                  false, "/v1beta/models/gemini-embedding-001:batchEmbedContents", "",
                  body(fixture_body("google_em/answers.json", "batch_short")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::GoogleEMInvoker::Options o;
                    o.model_name = "gemini-embedding-001";
                    o.api_key = Secret("g-key");
                    o.model_kwargs = Json{{"base_url", s.url("")}};
                    o.retry_config = no_retry();
                    return em_invoker<em::GoogleEMInvoker>(std::move(o));
                  }});
  // A client per call, over the caller's transport, whose pool keeps the connections.
  rows.push_back({"Google embeddings (Vertex, service account)", InvokerKind::EM, false,
                  ClientKeeping::FOR_LIFE, true, std::string(VERTEX) + "text-embedding-005:predict",
                  "/token", body(R"({"predictions":[{"embeddings":{"values":[0.5,0.25]}}]})"),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::GoogleEMInvoker::Options o;
                    o.model_name = "text-embedding-005";
                    o.credentials_info = service_account(s.url("/token"));
                    o.project_id = "proj-9";
                    o.location = "europe-west4";
                    o.model_kwargs = Json{{"base_url", s.url("")}};
                    o.http_client = trusting_transport();
                    o.retry_config = no_retry();
                    return em_invoker<em::GoogleEMInvoker>(std::move(o));
                  }});
  // A client per call, over the invoker's kept connections.
  rows.push_back({"Bedrock embeddings", InvokerKind::EM, false, ClientKeeping::FOR_LIFE, false,
                  "/model/cohere.embed-english-v3/invoke", "",
                  body(fixture_body("bedrock_em/answers.json", "cohere_one")),
                  [](const ScriptedHttpServer& s, const RosterSetup&) {
                    em::BedrockEMInvoker::Options o;
                    o.model_name = "cohere.embed-english-v3";
                    o.access_key_id = Secret("AKIDROSTER");
                    o.secret_access_key = Secret("roster/secret");
                    o.region_name = "eu-west-1";
                    o.model_kwargs = Json{{"endpoint_url", s.url("")}};
                    o.control_plane_endpoint_url = s.url("");
                    o.retry_config = no_retry();
                    return em_invoker<em::BedrockEMInvoker>(std::move(o));
                  }});
  return rows;
}

inline std::vector<FamilyRow> decision_models() {
  std::vector<FamilyRow> rows;
  const std::string system_one = read_fixture("openrouter_dm/refund.json");
  rows.push_back({"OpenAI decisions", InvokerKind::DM, true, ClientKeeping::PER_CALL, false,
                  "/v1/decisions", "",
                  body(R"({"answers":[{"name":"refund","type":"predicate","probability":0.7}]})"),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    dm::OpenAIDMInvoker::Options o;
                    o.model_name = "decider-1";
                    o.api_key = Secret("sk-dm");
                    o.model_kwargs = Json{{"base_url", s.url("/v1")}};
                    common(o, setup);
                    return dm_invoker<dm::OpenAIDMInvoker>(std::move(o));
                  }});
  rows.push_back({"Perplexity decisions", InvokerKind::DM, true, ClientKeeping::PER_CALL, false,
                  "/v1/decisions", "", body(R"({"answers":{"refund":{"type":"noul","noul":0.7}}})"),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    dm::PerplexityDMInvoker::Options o;
                    o.model_name = "pplx-decider-v1-27b";
                    o.api_key = Secret("px-key");
                    o.model_kwargs = Json{{"base_url", s.url("")}};
                    common(o, setup);
                    return dm_invoker<dm::PerplexityDMInvoker>(std::move(o));
                  }});
  rows.push_back({"OpenRouter decisions", InvokerKind::DM, true, ClientKeeping::PER_CALL, false,
                  "/api/v1/systemone", "", body(system_one),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    dm::OpenRouterDMInvoker::Options o;
                    o.model_name = "typesafe/jev-1.13";
                    o.api_key = Secret("or-key");
                    o.model_kwargs = Json{{"base_url", s.url("/api")}};
                    common(o, setup);
                    return dm_invoker<dm::OpenRouterDMInvoker>(std::move(o));
                  }});
  rows.push_back({"TypeSafe decisions", InvokerKind::DM, true, ClientKeeping::PER_CALL, false,
                  "/v1/systemone", "", body(system_one),
                  [](const ScriptedHttpServer& s, const RosterSetup& setup) {
                    dm::TypeSafeDMInvoker::Options o;
                    o.model_name = "jev-latest";
                    o.api_key = Secret("ts-key");
                    o.model_kwargs = Json{{"base_url", s.url("")}};
                    common(o, setup);
                    return dm_invoker<dm::TypeSafeDMInvoker>(std::move(o));
                  }});
  return rows;
}

}  // namespace roster_detail

// Every family, language models first, then embeddings, then decisions.
inline const std::vector<FamilyRow>& family_roster() {
  static const std::vector<FamilyRow> all = [] {
    std::vector<FamilyRow> rows = roster_detail::language_models();
    for (auto& r : roster_detail::embedding_models()) rows.push_back(std::move(r));
    for (auto& r : roster_detail::decision_models()) rows.push_back(std::move(r));
    return rows;
  }();
  return all;
}

}  // namespace qorv_testing
