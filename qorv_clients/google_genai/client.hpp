// The Google Gen AI wire client, for the Gemini API (an API key in the x-goog-api-key header,
// paths under /v1beta/) and Vertex AI (a bearer token from a TokenSource, regional hosts,
// paths under /v1beta1/projects/{project}/locations/{location}/publishers/google/). Models:
// generateContent, streamGenerateContent?alt=sse (one response per event), countTokens, and
// the model record. Bodies are JSON in the API's camelCase; generate_content_request turns the
// snake_case configuration the invokers build into the request's fields and places. Every
// failure is a ProviderError named like the provider library's errors. It never retries.
//
//   qorv_clients::google_genai::ClientOptions options{.api_key = qorv_core::Secret(key)};
//   qorv_clients::google_genai::Client client(std::move(options));
//   qorv_core::Json contents = {{{"role", "user"}, {"parts", {{{"text", "Hello"}}}}}};
//   qorv_core::Json config = {{"temperature", 0.2}, {"system_instruction", "Be brief."}};
//   qorv_core::Json body = qorv_clients::google_genai::generate_content_request(contents, config);
//   qorv_core::Json response = co_await client.generate_content("gemini-2.5-flash", body);
//   auto chunks = co_await client.generate_content_stream("gemini-2.5-flash", body);
//   while (auto chunk = co_await chunks.next()) handle((*chunk)["candidates"]);
//   qorv_core::Json requests = {{"requests", {{{"model", "models/gemini-embedding-001"},
//                                {"content", {{"parts", {{{"text", "Hi"}}}}}}}}}};
//   qorv_core::Json vectors = co_await client.batch_embed_contents("gemini-embedding-001",
//                                                                  requests);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients::google_genai {

inline constexpr std::string_view GEMINI_BASE_URL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view GEMINI_API_VERSION = "v1beta";
inline constexpr std::string_view VERTEX_API_VERSION = "v1beta1";
inline constexpr std::string_view API_KEY_ENV = "GOOGLE_API_KEY";
inline constexpr std::string_view DEFAULT_LOCATION = "us-central1";

struct ClientOptions {
  // Gemini API: absent reads GOOGLE_API_KEY; neither is a ValueError.
  std::optional<qorv_core::Secret> api_key{};
  bool vertexai = false;
  // Vertex AI: where access tokens come from (a service account); required there.
  std::shared_ptr<TokenSource> credentials{};
  std::optional<std::string> project{};
  std::string location = std::string(DEFAULT_LOCATION);
  // The scheme and host the API paths go under; none: the service's own (vertex_base_url
  // for Vertex AI). Tests point it at a loopback server.
  std::optional<std::string> base_url{};
  std::optional<std::chrono::milliseconds> timeout{};
  qorv_support::http::Headers default_headers{};
  std::shared_ptr<qorv_support::http::Client> http_client{};
  std::optional<std::uint64_t> max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::optional<double> max_decompression_ratio = DEFAULT_MAX_DECOMPRESSION_RATIO;
};

// "https://{location}-aiplatform.googleapis.com" for a region, "https://aiplatform.googleapis.com"
// for "global", "https://aiplatform.{us|eu}.rep.googleapis.com" for the multi-regions.
std::string vertex_base_url(std::string_view location);

// 4xx "google.genai.errors.ClientError", 5xx "google.genai.errors.ServerError", any other
// "google.genai.errors.APIError"; transport failures keep the HTTP layer's httpx names. The
// body's error.code, error.status and error.message become the error's `code`, `status`
// and message.
std::string error_type_name(int status);
const ErrorTable& error_table();

// The request body of generateContent from the formatted contents (wire form) and a
// snake_case configuration: system_instruction (a text becomes a user content), tools,
// tool_config, safety_settings, cached_content, labels and service_tier at the top;
// response_schema (a JSON Schema, sent as responseJsonSchema) and every other setting
// inside generationConfig; client-side settings (automatic_function_calling,
// http_options) are not sent. Keys of nested records go to camelCase; schemas, function
// arguments and responses are sent as given.
qorv_core::Json generate_content_request(qorv_core::Json contents, const qorv_core::Json& config);
// The value generate_content_request sends for one member of the configuration (a member it
// does not know, or does not send, as given). A prewritten value (qorv_support/json/writer.hpp)
// is sent as it is: write it from this form.
qorv_core::Json wire_config_value(std::string_view key, const qorv_core::Json& value);
// snake_case to lowerCamelCase ("max_output_tokens" -> "maxOutputTokens").
std::string camel_case(std::string_view name);

// The responses of a stream, one per event. An event holding an error object raises the
// error its code names (after the responses already read); a payload that is not JSON is
// a "google.genai.errors.APIError".
class ResponseStream : public FrameReader {
 public:
  using FrameReader::FrameReader;
  qorv_core::Task<std::optional<qorv_core::Json>> next();
};

class Client : public rest::Client {
 public:
  // ValueError without a key (Gemini API), or without credentials or project (Vertex AI).
  explicit Client(ClientOptions options = {});
  ~Client() override;

  bool vertexai() const noexcept { return vertexai_; }
  // "models/{model}" on the Gemini API; on Vertex AI
  // "projects/{project}/locations/{location}/publishers/google/models/{model}", a name
  // that begins with "projects/" kept as given. Each segment percent-encoded.
  std::string model_path(std::string_view model) const;
  // The API version prefix: "/v1beta" or "/v1beta1".
  std::string version_path() const;

  qorv_core::Task<qorv_core::Json> generate_content(std::string model, qorv_core::Json body,
                                                    rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> generate_content(std::string model, qorv_core::Json body) {
    return generate_content(std::move(model), std::move(body), rest::RequestOptions{});
  }
  qorv_core::Task<ResponseStream> generate_content_stream(std::string model, qorv_core::Json body,
                                                          rest::RequestOptions options);
  qorv_core::Task<ResponseStream> generate_content_stream(std::string model, qorv_core::Json body) {
    return generate_content_stream(std::move(model), std::move(body), rest::RequestOptions{});
  }
  // {"totalTokens": N, ...}; the body is {"contents": [...]} or
  // {"generateContentRequest": {...}}.
  qorv_core::Task<qorv_core::Json> count_tokens(std::string model, qorv_core::Json body,
                                                rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> count_tokens(std::string model, qorv_core::Json body) {
    return count_tokens(std::move(model), std::move(body), rest::RequestOptions{});
  }
  // Embeddings. Gemini API: batchEmbedContents, {"requests": [...]} -> {"embeddings":
  // [{"values": [...]}, ...]}. Vertex AI: predict, {"instances": [...], "parameters": {...}}
  // -> {"predictions": [{"embeddings": {"values": [...]}}, ...]}, and embedContent, one
  // content -> {"embedding": {"values": [...]}}.
  qorv_core::Task<qorv_core::Json> batch_embed_contents(std::string model, qorv_core::Json body,
                                                        rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> batch_embed_contents(std::string model, qorv_core::Json body) {
    return batch_embed_contents(std::move(model), std::move(body), rest::RequestOptions{});
  }
  qorv_core::Task<qorv_core::Json> predict(std::string model, qorv_core::Json body,
                                           rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> predict(std::string model, qorv_core::Json body) {
    return predict(std::move(model), std::move(body), rest::RequestOptions{});
  }
  qorv_core::Task<qorv_core::Json> embed_content(std::string model, qorv_core::Json body,
                                                 rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> embed_content(std::string model, qorv_core::Json body) {
    return embed_content(std::move(model), std::move(body), rest::RequestOptions{});
  }
  // The model's record (inputTokenLimit, outputTokenLimit); on Vertex AI
  // GET /v1beta1/publishers/google/models/{model}, without project and location.
  qorv_core::Task<qorv_core::Json> get_model(std::string model, rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> get_model(std::string model) {
    return get_model(std::move(model), rest::RequestOptions{});
  }

 private:
  bool vertexai_;
  std::string project_;
  std::string location_;
};

}  // namespace qorv_clients::google_genai
