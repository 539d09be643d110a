// GoogleLMInvoker: Gemini models over the Google Gen AI API, with an API key (Gemini API) or
// service-account credentials (Vertex AI). Standard and streamed output, text, audio,
// document, image and video input, structured output, function tools with their thought
// signatures, the code execution, file search, web search and image generation native
// tools, thinking, grounding citations, context-window lookup and input-token counting.
//
//   qorv_inference::lm_invoker::GoogleLMInvokerOptions options{
//       .model_name = "gemini-2.5-flash", .api_key = qorv_core::Secret(key)};
//   auto invoker = std::make_shared<qorv_inference::lm_invoker::GoogleLMInvoker>(options);
//   qorv_inference::schema::LMInput input = std::string("Hello");
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(input));
//
// The invoker keeps one client for its life, built on first use; a `client_config` has no
// effect on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google/thinking.hpp"
#include "qorv_inference/lm_invoker/google/uploads.hpp"
#include "qorv_inference/schema/attachment_store.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/utils/google_client.hpp"

namespace qorv_inference::lm_invoker {

namespace google {
struct OutputSettings;
}  // namespace google

// A model whose name contains it generates images.
inline constexpr std::string_view IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
// Inputs of this many megabytes or more have their attachments uploaded first.
inline constexpr int MAX_INLINE_ATTACHMENT_SIZE_MB = 100;

using AutoUploadArg = std::variant<bool, qorv_inference::schema::AutoUploadConfig>;

// A thinking setting that may be left out (the base's setting always has a value).
struct OptionalThinking {
  // Each converts like the setting. Out of line, with the special members: each builds the
  // optional variant, which an including unit would instantiate.
  OptionalThinking();
  OptionalThinking(bool enabled);                                   // NOLINT
  OptionalThinking(qorv_inference::schema::ThinkingConfig config);  // NOLINT
  OptionalThinking(qorv_core::Json mapping);                        // NOLINT
  OptionalThinking(const OptionalThinking& other);
  OptionalThinking(OptionalThinking&& other) noexcept;
  OptionalThinking& operator=(const OptionalThinking& other);
  OptionalThinking& operator=(OptionalThinking&& other) noexcept;
  ~OptionalThinking();
  std::optional<ThinkingArg> value;
};

struct GoogleLMInvokerOptions {
  std::string model_name{};
  // At most one of the three: an API key (Gemini API), or a service-account key file or its
  // parsed contents (Vertex AI). None: GOOGLE_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<std::string> credentials_path = std::nullopt;
  std::optional<qorv_core::Json> credentials_info = std::nullopt;
  // Vertex AI only; an empty project means the credentials' own.
  std::optional<std::string> project_id = std::nullopt;
  std::string location = "us-central1";
  // Keyword arguments of the client: "base_url" (where the API paths go, for a gateway or a
  // test server); "http_options" is always replaced by the invoker's time-out.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  // None: thinking on exactly for models whose name contains "-pro".
  OptionalThinking thinking{};
  // Deprecated: pass NativeTool::data_store in `tools`.
  std::optional<std::vector<qorv_inference::schema::AttachmentStore>> data_stores = std::nullopt;
  // None: on for the Gemini API, off for Vertex AI (where it is refused).
  std::optional<AutoUploadArg> auto_upload = std::nullopt;
  // The client's transport (a proxy, a trusted test certificate); none: its own.
  std::shared_ptr<qorv_support::http::Client> http_client = nullptr;
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class GoogleLMInvoker : public BaseLMInvoker {
 public:
  using Options = GoogleLMInvokerOptions;

  explicit GoogleLMInvoker(Options options);
  ~GoogleLMInvoker() override;

  std::string class_name() const override { return "GoogleLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // True with service-account credentials.
  bool is_vertex() const;
  // The client's keyword arguments: the caller's `model_kwargs`, "http_options" with the
  // time-out in milliseconds, then the authentication entries (never printed in clear).
  const qorv_core::Kwargs& client_params() const noexcept { return client_params_; }
  const qorv_inference::schema::AutoUploadConfig& auto_upload() const noexcept {
    return auto_upload_;
  }
  // The input size, in megabytes, from which attachments are uploaded first (tests lower it
  // to keep their inputs small).
  double inline_size_limit_mb = MAX_INLINE_ATTACHMENT_SIZE_MB;
  bool image_generation() const noexcept { return image_generation_; }
  const std::vector<qorv_inference::schema::AttachmentStore>& data_stores() const noexcept {
    return data_stores_;
  }
  // The one client, built on first use and kept; a failed build is retried on the next use.
  qorv_clients::google_genai::Client& _client();
  // A new client of the settings read with `client_params` (the batch namespace makes one
  // per operation).
  std::unique_ptr<qorv_clients::google_genai::Client> _new_client() const;
  std::string _get_otel_provider_name() const override;

  // Deprecated: replaces the data stores and rebuilds the configuration.
  void set_data_stores(std::vector<qorv_inference::schema::AttachmentStore> data_stores);

  // ---- request configuration ----
  void _build_config() override;
  // Tools go out in the request's camelCase.
  qorv_core::Json _prewritten_form(std::string_view key,
                                   const qorv_core::Json& value) const override;
  void _handle_deprecated_features();
  void _validate_config() const;

  // ---- model information ----
  qorv_core::Task<qorv_inference::schema::ContextWindow> _get_context_window() override;
  qorv_core::Task<std::int64_t> _count_input_tokens(qorv_core::Json messages,
                                                    qorv_core::Json config) override;

  // ---- model call ----
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                            const qorv_core::Json& config,
                                                            OutputTransformerChain* streamer,
                                                            bool stream) override;
  // The output of a whole response (also of a finished batch response).
  qorv_inference::schema::LMOutput _process_standard_output(const qorv_core::Json& response) const;
  google::OutputSettings _output_settings() const;

  // ---- messages ----
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _handle_system_message(
      std::vector<qorv_inference::schema::Message> messages) const override;
  // Keeps the uploads of its automatic upload for its retries and tool-loop steps.
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(qorv_inference::schema::LMInput messages,
                                                           InvokeOptions options) override;
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(
      qorv_inference::schema::LMInput messages);
  // Joins adjacent tool results; when the messages measure MAX_INLINE_ATTACHMENT_SIZE_MB or
  // more, stores every inline attachment through `file()` and sends references instead.
  qorv_core::Task<std::vector<qorv_inference::schema::Message>> _prepare_messages(
      std::vector<qorv_inference::schema::Message> messages) override;
  // (message index, content index) of every attachment with bytes, when an upload is due.
  std::vector<std::pair<std::size_t, std::size_t>> _get_upload_items(
      const std::vector<qorv_inference::schema::Message>& messages) const;
  qorv_core::Task<std::vector<qorv_inference::schema::Message>> _auto_upload(
      std::vector<qorv_inference::schema::Message> messages,
      std::vector<std::pair<std::size_t, std::size_t>> upload_items);
  qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override;
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_tool_call(const qorv_inference::schema::ToolCall& content) const override;
  qorv_core::Json _parse_tool_result(
      const qorv_inference::schema::ToolResult& content) const override;
  qorv_core::Json _parse_thinking(const qorv_inference::schema::Thinking& content) const override;
  qorv_core::Json _parse_text(const std::string& content,
                              const qorv_core::Json& kwargs) const override;

 protected:
  std::unique_ptr<operations::file_operations::FileOperations> _make_file() override;
  std::unique_ptr<operations::batch_operations::BatchOperations> _make_batch() override;
  std::unique_ptr<operations::data_store_operations::DataStoreOperations> _make_data_store()
      override;

 private:
  static BaseLMInvokerOptions prepare(Options& options);

  // Uploads made while an invocation runs, by attachment, so a retry or a later step of
  // the same invocation sends the stored file again instead of uploading it twice;
  // forgotten once no invocation runs.
  google::UploadedFiles uploads_{};
  std::size_t running_invocations_ = 0;

  qorv_core::Kwargs client_params_{};
  utils::GoogleClientSettings client_settings_{};
  qorv_inference::schema::AutoUploadConfig auto_upload_{};
  bool image_generation_ = false;
  // An image-generation native tool is configured.
  bool _image_generation = false;
  std::vector<qorv_inference::schema::AttachmentStore> data_stores_;
  std::shared_ptr<qorv_support::http::Client> http_client_;
  // Shared by copies of the invoker (made lazily, on the first call).
  std::shared_ptr<qorv_clients::google_genai::Client> client_;
};

}  // namespace qorv_inference::lm_invoker
