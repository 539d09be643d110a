// GoogleEMInvoker: texts, attachments and, with the "gemini-embedding-2" models, mixed-modality
// items to vectors with Google's embedding models, on the Gemini API (an API key:
// batchEmbedContents, one request per call) or on Vertex AI (service-account credentials:
// predict for the text-embedding models and gemini-embedding-001, one request per call;
// embedContent for the other Gemini embedding models, one request per item in input order).
// A new client for every call.
//
//   auto invoker = std::make_shared<qorv_inference::em_invoker::GoogleEMInvoker>(
//       qorv_inference::em_invoker::GoogleEMInvokerOptions{
//           .model_name = "gemini-embedding-001", .api_key = qorv_core::Secret("key")});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/kwargs.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/utils/google_client.hpp"

namespace qorv_support::http {
class Client;
}  // namespace qorv_support::http

namespace qorv_inference::em_invoker {

// The model-name prefix of the models that embed a mixed-modality item as one input.
inline constexpr std::string_view GOOGLE_MULTIMODAL_EMBEDDING_MODEL = "gemini-embedding-2";

struct GoogleEMInvokerOptions {
  std::string model_name{};
  // At most one of the three: an API key (Gemini API), or a service-account key file or its
  // parsed contents (Vertex AI). None: GOOGLE_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<std::string> credentials_path = std::nullopt;
  std::optional<qorv_core::Json> credentials_info = std::nullopt;
  // Vertex AI only; none or empty: the credentials' own project.
  std::optional<std::string> project_id = std::nullopt;
  std::string location = "us-central1";
  // Keyword arguments of the client: "base_url" (where the API paths go, for a gateway or a
  // test server); "http_options" is always replaced by the invoker's time-out.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
  // The clients' transport (a proxy, a trusted test certificate); none: each its own.
  std::shared_ptr<qorv_support::http::Client> http_client = nullptr;
};

class GoogleEMInvoker final : public BaseEMInvoker {
 public:
  using Options = GoogleEMInvokerOptions;

  // ValueError "Only one of `api_key`, `credentials_path`, or `credentials_info` may be
  // provided. ..." for more than one kind of credentials.
  explicit GoogleEMInvoker(Options options);
  ~GoogleEMInvoker() override;

  std::string class_name() const override { return "GoogleEMInvoker"; }

  // "gcp.vertex_ai" on Vertex AI ("vertexai" true in `client_params`), else "gcp.gen_ai".
  std::string _get_otel_provider_name() const override;
  // One list of request parts per item: a tuple's members are the parts of one content.
  EMRequestContent _format_content(
      std::vector<qorv_inference::schema::EMContent> content) const override;
  // {"inlineData": {"mimeType": ..., "data": base64}}.
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  // The text itself.
  qorv_core::Json _parse_text(const std::string& content) const override;
  // The hyperparameters are the embedding configuration's snake_case fields: "task_type",
  // "title", "output_dimensionality", "mime_type" and "auto_truncate" (the last two Vertex
  // AI only); any other is a ValueError naming it, before any request.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  // Whether the predict method serves the model on Vertex AI (the text-embedding models and
  // gemini-embedding-001); the other Gemini embedding models take embedContent.
  static bool _vertex_predict_model(std::string_view model_name);

  // The record of the clients' keyword arguments: the caller's `model_kwargs`,
  // "http_options" with the time-out in milliseconds, then the authentication entries (never
  // printed in clear). Each call's client is made from the settings read with it.
  qorv_core::Kwargs client_params{};

 private:
  utils::GoogleClientSettings client_settings_{};
  std::shared_ptr<qorv_support::http::Client> http_client_;
};

}  // namespace qorv_inference::em_invoker
