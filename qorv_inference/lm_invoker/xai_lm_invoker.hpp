// XAILMInvoker: xAI language models over the xAI chat API (gRPC). Standard and streamed
// output, text, image and document input, structured output, function tools, the code
// execution, web search (web or X) and image generation native tools, thinking, the
// context-window lookup and the file namespace. Each operation makes its own client.
//
//   qorv_inference::lm_invoker::XAILMInvokerOptions options{
//       .model_name = "grok-4", .api_key = qorv_core::Secret("xai-key")};
//   auto invoker = std::make_shared<qorv_inference::lm_invoker::XAILMInvoker>(options);
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(prompt);
//
// Without the xai component, construction raises the missing-package error naming the
// extra "xai".
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"
#include "qorv_inference/lm_invoker/xai/sdk.hpp"

namespace qorv_inference::lm_invoker {

// The xai_lm_invoker module's constants (the Google invoker has one of the same name).
namespace xai_lm_invoker {
// A model name that contains it names an image-generation model.
inline constexpr std::string_view IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
// The image format requested from image-generation models.
inline constexpr std::string_view DEFAULT_IMAGE_RESPONSE_FORMAT = "base64";
}  // namespace xai_lm_invoker

struct XAILMInvokerOptions {
  std::string model_name{};
  // None or empty: XAI_API_KEY (or an "api_key" of `model_kwargs`).
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Further client keywords: "api_host" (host[:port]), "metadata" (pairs of texts),
  // "use_insecure_channel", "root_certificates" (PEM), "api_key"; "timeout" and
  // "channel_options" are the invoker's own.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class XAILMInvoker : public BaseLMInvoker {
 public:
  using Options = XAILMInvokerOptions;

  explicit XAILMInvoker(Options options);
  ~XAILMInvoker() override;

  std::string class_name() const override { return "XAILMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // Whether the model name names an image-generation model; fixed at construction.
  bool image_generation = false;
  // The keywords every client of this invoker is built with: "timeout", "channel_options"
  // and the caller's further ones. The key is kept apart, as a secret (`client_api_key`).
  const qorv_core::Json& client_params() const { return client_params_; }
  const std::optional<qorv_core::Secret>& client_api_key() const { return api_key_; }
  // A client for one operation, made from the client parameters as first read.
  std::unique_ptr<xai::SdkClient> _create_client() const;

  // The names of the function tools; only their calls are reported.
  std::set<std::string, std::less<>> _tool_names{};

  // ---- request configuration ----
  void _build_config() override;
  qorv_core::Json _format_tool(const qorv_core::Tool& tool) const;
  std::optional<qorv_core::Json> _format_native_tool(
      const ::qorv_inference::schema::NativeTool& tool) const;
  qorv_core::Json _format_response_schema(
      const ::qorv_inference::schema::ResponseSchema& response_schema) const;
  // A schema given as an empty mapping counts as none.
  bool _has_response_schema() const;

  qorv_core::Task<::qorv_inference::schema::ContextWindow> _get_context_window() override;

  // ---- model call ----
  qorv_core::Task<::qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                              const qorv_core::Json& config,
                                                              OutputTransformerChain* streamer,
                                                              bool stream) override;
  qorv_core::Task<::qorv_inference::schema::LMOutput> _invoke_image_generation(
      xai::SdkClient& client, const qorv_core::Json& messages, const qorv_core::Json& config);
  // The output of a chat response's view (or an image response's).
  ::qorv_inference::schema::LMOutput _process_standard_output(qorv_core::Json view) const;
  xai::OutputSettings _output_settings() const;

  // ---- message formatting: chat messages in the definitions' JSON form ----
  // A tool result becomes a tool message of its own carrying its call's id; the rest of
  // its message stays one message. A thinking goes to the message's reasoning content.
  qorv_core::Json _format_messages(
      const std::vector<::qorv_inference::schema::Message>& messages) const override;
  qorv_core::Json _parse_text(const std::string& content,
                              const qorv_core::Json& kwargs) const override;
  qorv_core::Json _parse_thinking(const ::qorv_inference::schema::Thinking& content) const override;
  qorv_core::Json _parse_attachment(
      const ::qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_url_attachment(
      const ::qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_tool_call(
      const ::qorv_inference::schema::ToolCall& content) const override;
  qorv_core::Json _parse_tool_result(
      const ::qorv_inference::schema::ToolResult& content) const override;

 protected:
  std::unique_ptr<operations::file_operations::FileOperations> _make_file() override;

 private:
  static BaseLMInvokerOptions prepare(Options& options);

  qorv_core::Json client_params_ = qorv_core::empty_json_object();
  std::optional<qorv_core::Secret> api_key_{};
  // The parameters are read at the first client, not at construction, so that what they
  // refuse stays the call's error; a copy shares what the original read (they are the same).
  struct ClientMakerSlot {
    ClientMakerSlot() = default;
    ClientMakerSlot(const ClientMakerSlot& other) : maker(other.maker.load()) {}
    ClientMakerSlot& operator=(const ClientMakerSlot& other) {
      maker.store(other.maker.load());
      return *this;
    }
    mutable std::atomic<std::shared_ptr<const xai::SdkClientMaker>> maker{};
  };
  ClientMakerSlot client_maker_{};
};

}  // namespace qorv_inference::lm_invoker
