// OpenAILMInvoker: language models over the OpenAI Responses API, or any endpoint that speaks
// it (give its base URL). Standard and streamed output, text, document and image input,
// structured output, function tools, the code interpreter, file search, image generation,
// MCP server and connector and web search native tools, and reasoning.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace lm = qorv_inference::lm_invoker;
//   lm::OpenAILMInvokerOptions options{.model_name = "gpt-4.1",
//                                      .api_key = qorv_core::Secret(key)};
//   auto invoker = std::make_shared<lm::OpenAILMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
//
// Build request values in a named variable before `co_await` (g++ 12 destroys a braced
// temporary inside a co_await expression twice).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "qorv_inference/lm_invoker/openai_client_settings.hpp"
#include "qorv_inference/schema/attachment_store.hpp"

namespace qorv_clients::openai {
class Client;
class EventStream;
}  // namespace qorv_clients::openai

namespace qorv_inference::lm_invoker {

// Beta: called with every item of a response's output list (unconverted) and the output being
// assembled, after the built-in processing of that item.
using OutputHooks =
    std::function<void(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output)>;
// Beta: awaited with every stream event (unconverted) and the call's output transformer chain.
using StreamingHooks = std::function<qorv_core::Task<void>(const qorv_core::Json& event,
                                                           OutputTransformerChain& streamer)>;
using OpenAIOutputHooksOption = std::optional<std::vector<OutputHooks>>;
using OpenAIStreamingHooksOption = std::optional<std::vector<StreamingHooks>>;

using OpenAIClient = client_management::HookedClient<qorv_clients::openai::Client>;

struct OpenAILMInvokerOptions {
  std::string model_name{};
  // None: OPENAI_API_KEY; an endpoint that needs no key takes any placeholder.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::string base_url = std::string(constants::OPENAI_DEFAULT_URL);
  // Options of the provider client's construction: "organization", "project",
  // "default_headers" (a mapping of texts); "api_key", "base_url", "timeout" and
  // "max_retries" are always replaced by the invoker's own. An injected transport belongs in
  // `ClientConfig.http_client`, never here.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  // Deprecated: adds the image-generation native tool.
  bool image_generation = false;
  // Deprecated: data stores for file search, added as one data-store native tool.
  std::optional<std::vector<qorv_inference::schema::AttachmentStore>> data_stores = std::nullopt;
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  // Held: a unit naming the options builds neither optional list of callables.
  qorv_core::OptionHolder<OpenAIOutputHooksOption> output_hooks{};
  qorv_core::OptionHolder<OpenAIStreamingHooksOption> streaming_hooks{};
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class OpenAILMInvoker : public client_management::PersistentClientMixin<OpenAIClient>,
                        public BaseLMInvoker {
 public:
  using Options = OpenAILMInvokerOptions;

  explicit OpenAILMInvoker(Options options);
  ~OpenAILMInvoker() override;

  std::string class_name() const override { return "OpenAILMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // The retained client of a persistent invoker (none after release_resources until the next
  // call rebuilds it). RuntimeError in the ephemeral lifecycle.
  std::shared_ptr<qorv_clients::openai::Client> client() const;
  // The keyword map every provider client is built from; the API key appears only as its
  // fingerprint. Also the connection identity a shared ClientManager compares.
  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }

  bool image_generation = false;
  std::vector<qorv_inference::schema::AttachmentStore> data_stores{};

  // Deprecated: replaces the data stores and rebuilds the request configuration.
  void set_data_stores(std::vector<qorv_inference::schema::AttachmentStore> data_stores);

  // Runs `block(qorv_clients::openai::Client&)` (a coroutine) with the client of this call: a
  // fresh one closed afterwards in the ephemeral lifecycle, the retained one otherwise. For
  // the operation namespaces.
  template <typename F>
  auto with_client(F block) {
    return _get_client([block = std::move(block)](OpenAIClient& client) mutable {
      return block(*client.raw_client());
    });
  }

  // ---- request configuration (rebuilt by every set operation) ----
  void _build_config() override;
  void _handle_deprecated_features();
  void _validate_config() const;
  qorv_core::Json _format_tool(const qorv_core::Tool& tool) const;
  qorv_core::Json _format_native_tool(const qorv_inference::schema::NativeTool& tool) const;
  qorv_core::Json _format_response_schema(
      qorv_inference::schema::ResponseSchema& response_schema) const;

  // ---- model call ----
  qorv_core::Task<std::int64_t> _count_input_tokens(qorv_core::Json messages,
                                                    qorv_core::Json config) override;
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                            const qorv_core::Json& config,
                                                            OutputTransformerChain* streamer,
                                                            bool stream) override;
  // The configuration to send: without "mcp_connector_auth_kwargs", and MCP connectors'
  // authorizations resolved into access tokens in the request's own copy.
  qorv_core::Task<qorv_core::Json> _transform_mcp_connector_auth(
      const qorv_core::Json& config) const;
  // The output of a finished response; raises the embedded error of a failed one.
  qorv_inference::schema::LMOutput _process_standard_output(const qorv_core::Json& response) const;
  void _raise_for_embedded_error(const qorv_core::Json& response) const;
  void _process_output_components(const qorv_core::Json& response,
                                  qorv_inference::schema::LMOutput& output) const;

  // ---- message formatting ----
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _handle_system_message(
      std::vector<qorv_inference::schema::Message> messages) const override;
  qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override;

  // What the item processors read of this invoker.
  openai::OutputSettings _output_settings(bool truncated = false) const;

 protected:
  // For AzureOpenAILMInvoker: the shared construction step, then the subclass's own.
  struct SharedTag {};
  OpenAILMInvoker(SharedTag, BaseLMInvokerOptions base, bool image_generation,
                  std::optional<std::vector<qorv_inference::schema::AttachmentStore>> data_stores);

  // Stores the settings of the shared construction step; runs the base construction.
  void _init_shared_attributes();
  // Reads `model_kwargs` and fills client_settings_ and client_kwargs (the identity); warns
  // when the credential would travel over plain HTTP to a host that is not this machine.
  void _set_client_kwargs(const std::optional<qorv_core::Json>& model_kwargs,
                          std::optional<qorv_core::Secret> api_key, std::string base_url);
  void _register_persistent_client();

  std::shared_ptr<OpenAIClient> _create_client() override;

  // The OpenAI batch, file and data-store namespaces.
  std::unique_ptr<operations::batch_operations::BatchOperations> _make_batch() override;
  std::unique_ptr<operations::data_store_operations::DataStoreOperations> _make_data_store()
      override;
  std::unique_ptr<operations::file_operations::FileOperations> _make_file() override;

  qorv_core::Task<qorv_inference::schema::LMOutput> _process_streaming_output(
      qorv_clients::openai::EventStream& stream, OutputTransformerChain& streamer) const;

  std::vector<OutputHooks> _output_hooks;
  std::vector<StreamingHooks> _streaming_hooks;
  OpenAIClientSettings client_settings_{};

 private:
  // An MCP connector's typed authorization, kept out of the JSON configuration and matched
  // to its request entry by label and connector id.
  struct McpAuthSlot {
    qorv_core::Json server_label;
    qorv_core::Json connector_id;
    qorv_inference::schema::McpAuth auth;
  };
  std::vector<McpAuthSlot> mcp_auth_;
};

}  // namespace qorv_inference::lm_invoker
