// AnthropicLMInvoker: language models over the Anthropic Messages API. Standard and streamed
// output, text, document and image input, structured output through a forced tool, function
// tools, the code execution, skill and web search native tools, extended and adaptive thinking,
// context-window lookup and input-token counting.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::AnthropicLMInvokerOptions options{.model_name = "claude-sonnet-4-6",
//                                     .api_key = qorv_core::Secret(key)};
//   auto invoker = std::make_shared<lm::AnthropicLMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
//
// With thinking enabled and no thinking "type", construction asks the provider once, blocking
// the calling thread, whether the model supports adaptive thinking. Build request values in a
// named variable before `co_await`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
#include "qorv_inference/client_management/shared_call_client.hpp"
#include "qorv_inference/lm_invoker/anthropic/client_settings.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"

namespace qorv_clients::anthropic {
class Client;
}  // namespace qorv_clients::anthropic

namespace qorv_inference::lm_invoker {

using AnthropicClient = client_management::HookedClient<qorv_clients::anthropic::Client>;

struct AnthropicLMInvokerOptions {
  std::string model_name{};
  // None: ANTHROPIC_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Options of the provider client, laid over the invoker's own "api_key", "timeout" and
  // "max_retries": "base_url", "default_headers" (a mapping of texts), "timeout" (seconds,
  // for the client only), "max_retries", "api_key" (a text). An injected transport belongs
  // in `ClientConfig.http_client`.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class AnthropicLMInvoker : public client_management::PersistentClientMixin<AnthropicClient>,
                           public BaseLMInvoker {
 public:
  using Options = AnthropicLMInvokerOptions;

  // Output-token limit of every request whose hyperparameters set no "max_tokens".
  static constexpr int DEFAULT_MAX_TOKENS = 2048;

  explicit AnthropicLMInvoker(Options options);
  ~AnthropicLMInvoker() override;

  std::string class_name() const override { return "AnthropicLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // The retained client of a persistent invoker (none after release_resources until the next
  // call rebuilds it). RuntimeError in the ephemeral lifecycle.
  std::shared_ptr<qorv_clients::anthropic::Client> client() const;
  // "api_key" (its fingerprint, never the key), "timeout", "max_retries", then the
  // `model_kwargs` entries: what every client is built from, and the connection identity a
  // shared ClientManager compares.
  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }
  const anthropic::ClientSettings& client_settings() const { return client_settings_; }

  // Runs `block(qorv_clients::anthropic::Client&)` (a coroutine) with the client of this call:
  // a fresh one closed afterwards in the ephemeral lifecycle, the retained one otherwise. For
  // the operation namespaces.
  template <typename F>
  auto with_client(F block) {
    return _get_client([block = std::move(block)](AnthropicClient& client) mutable {
      return block(*client.raw_client());
    });
  }

  // A failed rebuild leaves tools, schema, thinking and configuration as they were.
  void set_tools(std::optional<std::vector<qorv_inference::schema::LMTool>> tools) override;
  void set_response_schema(
      std::optional<qorv_inference::schema::ResponseSchema> response_schema) override;

  // ---- request configuration ----
  void _build_config() override;
  // Completes the thinking settings; asks the provider about adaptive thinking when the
  // caller gave no "type".
  void _build_thinking_config(const anthropic::ClientSettings& settings,
                              const std::string& model_name);
  // One model-information request run to completion on a thread of its own (the caller's
  // event loop, if any, waits); any failure is a warning and false.
  bool _supports_adaptive_thinking(const anthropic::ClientSettings& settings,
                                   const std::string& model_name) const;
  qorv_core::Json _format_tool(const qorv_core::Tool& tool) const;
  std::optional<qorv_core::Json> _format_native_tool(
      const qorv_inference::schema::NativeTool& tool) const;

  // ---- model information ----
  qorv_core::Task<qorv_inference::schema::ContextWindow> _get_context_window() override;
  qorv_core::Task<std::int64_t> _count_input_tokens(qorv_core::Json messages,
                                                    qorv_core::Json config) override;

  // ---- model call ----
  // The request body: "model", "messages", then the configuration's keys.
  qorv_core::Json _request_body(qorv_core::Json messages, const qorv_core::Json& config) const;
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                            const qorv_core::Json& config,
                                                            OutputTransformerChain* streamer,
                                                            bool stream) override;
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_standard(qorv_core::Json messages,
                                                                     const qorv_core::Json& config);
  // The output of a finished message (also of a batch result).
  qorv_inference::schema::LMOutput _process_standard_output(const qorv_core::Json& message) const;
  // Emits each event as it is assembled, each emit awaited before the next event is read; a
  // stream that ends before "message_stop" is a connection error, never an answer.
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_streaming(
      qorv_core::Json messages, const qorv_core::Json& config, OutputTransformerChain& streamer);
  // What the block processors read of this invoker.
  anthropic::OutputSettings _output_settings() const;

  // ---- message formatting ----
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _handle_system_message(
      std::vector<qorv_inference::schema::Message> messages) const override;
  // One entry per message; a thinking of another provider yields no block (debug log).
  qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override;
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_tool_call(const qorv_inference::schema::ToolCall& content) const override;
  qorv_core::Json _parse_tool_result(
      const qorv_inference::schema::ToolResult& content) const override;
  // Null for a thinking that has no Anthropic block.
  qorv_core::Json _parse_thinking(const qorv_inference::schema::Thinking& content) const override;
  qorv_core::Json _parse_text(const std::string& content,
                              const qorv_core::Json& kwargs) const override;

 protected:
  std::shared_ptr<AnthropicClient> _create_client() override;

  // The Anthropic batch and file namespaces (each made once, on first access).
  std::unique_ptr<operations::batch_operations::BatchOperations> _make_batch() override;
  std::unique_ptr<operations::file_operations::FileOperations> _make_file() override;

 private:
  static BaseLMInvokerOptions prepare(Options& options);
  // Runs a model call's block with the client of this call: in the ephemeral lifecycle a
  // wrapper of its own over the client the model calls share (_create_call_client).
  template <typename F>
  auto _with_call_client(F block) {
    auto on_raw = [block = std::move(block)](AnthropicClient& client) mutable {
      return block(*client.raw_client());
    };
    return _get_client(std::move(on_raw), [this] { return _create_call_client(); });
  }
  std::shared_ptr<AnthropicClient> _create_call_client();

  anthropic::ClientSettings client_settings_{};
  // The provider client the one-call lifecycle's model calls share, made at the first; a copy
  // of the invoker makes its own.
  client_management::SharedCallClient<qorv_clients::anthropic::Client> call_client_{};
};

}  // namespace qorv_inference::lm_invoker
