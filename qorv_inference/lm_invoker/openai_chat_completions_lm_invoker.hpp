// OpenAIChatCompletionsLMInvoker: the language-model invoker for every endpoint that speaks
// the Chat Completions API: OpenAI itself, compatible providers (Groq, Together AI,
// DeepInfra, ...) and local servers (Ollama, llama.cpp, vLLM) reached through `base_url`.
// The base of the family: DeepSeek, OpenRouter, SEA-LION, Snowflake Cortex and LiteLLM.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::OpenAIChatCompletionsLMInvoker::Options options{
//       .model_name = "llama3.2", .api_key = qorv_core::Secret("unused"),
//       .base_url = "http://localhost:11434/v1"};
//   auto invoker = std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_clients/key_variables.hpp"
#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
#include "qorv_inference/client_management/shared_call_client.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"
#include "qorv_inference/lm_invoker/openai_client_settings.hpp"

namespace qorv_clients::openai {
class Client;
}  // namespace qorv_clients::openai

namespace qorv_inference::lm_invoker {

namespace openai_chat_completions {
class ChatCompletionsStreamAssembler;
}  // namespace openai_chat_completions

using ChatCompletionsClient = client_management::HookedClient<qorv_clients::openai::Client>;

// One compatible provider: its base URL and the variable that holds its key.
struct CompatibleProviderConfig {
  qorv_inference::schema::ModelProvider provider{};
  std::string_view base_url{};
  qorv_clients::KeyVariable api_key_env{};
};

// The providers the builder reaches with this invoker, in table order; their values are also
// their telemetry provider names.
extern const std::vector<CompatibleProviderConfig>
    OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG;
// The row of a provider, or null.
const CompatibleProviderConfig* compatible_provider_config(
    qorv_inference::schema::ModelProvider provider);

struct OpenAIChatCompletionsLMInvokerOptions {
  std::string model_name{};
  // None: OPENAI_API_KEY. An endpoint that needs no key takes any placeholder.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::string base_url = std::string(constants::OPENAI_DEFAULT_URL);
  // Further client options: "organization", "project" (texts), "default_headers" (a mapping
  // of texts). Any other name is a ValueError, a value of the wrong type a TypeError.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  // Puts the provider's response (a streamed call: its list of chunks) under the output's
  // metadata "raw_response".
  bool include_raw_response = false;
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

// What a member of the Chat Completions family is, besides its vocabulary and output quirks.
struct ChatCompletionsTraits {
  qorv_inference::schema::ModelProvider provider{};
  // Read when no key is given. Empty: an absent key stays absent (the client reads
  // OPENAI_API_KEY itself).
  qorv_clients::KeyVariable api_key_env{};
  // Used when neither the option nor the variable holds a key; none: ValueError naming the
  // variable. A placeholder is no credential.
  std::optional<std::string_view> api_key_placeholder{};
  // The base URL of the options' default (informational for the builder and the docs).
  std::string_view default_url{};
  std::set<qorv_inference::schema::AttachmentType> attachments{};
  std::set<qorv_inference::schema::AttachmentType> url_attachments{};
  std::set<qorv_inference::schema::NativeToolType> native_tools{};
  // The model id's path from the base URL; null: none.
  std::optional<std::string> (*model_path)(std::string_view base_url) = nullptr;
  // Checks the base URL after the key is resolved and before anything is set up.
  void (*check_base_url)(std::string_view base_url) = nullptr;
};

// A member's options as the family's shared construction takes them.
struct ChatCompletionsFamilyOptions {
  std::string model_name{};
  std::optional<qorv_core::Secret> api_key{};
  std::string base_url{};
  std::optional<qorv_core::Json> model_kwargs{};
  bool include_raw_response = false;
  // Its model id is made by the shared construction from the traits.
  BaseLMInvokerOptions base{};
};

// The family options of a member's options (the groups they hold; `model_kwargs` and
// `include_raw_response` when they have them).
template <typename MemberOptions>
ChatCompletionsFamilyOptions chat_completions_family_options(std::string model_name,
                                                             MemberOptions& o) {
  // Named through MemberOptions so that a unit which never calls this does not define the
  // family options' special members.
  qorv_core::dependent_t<MemberOptions, ChatCompletionsFamilyOptions> family;
  family.model_name = std::move(model_name);
  family.api_key = std::move(o.api_key);
  family.base_url = std::move(o.base_url);
  if constexpr (requires { o.model_kwargs; }) family.model_kwargs = std::move(o.model_kwargs);
  if constexpr (requires { o.include_raw_response; }) {
    family.include_raw_response = o.include_raw_response;
  }
  family.base = base_lm_invoker_options({}, o);
  return family;
}

class OpenAIChatCompletionsLMInvoker
    : public client_management::PersistentClientMixin<ChatCompletionsClient>,
      public BaseLMInvoker,
      public mixin::StreamingBufferMixin {
 public:
  using Options = OpenAIChatCompletionsLMInvokerOptions;

  explicit OpenAIChatCompletionsLMInvoker(Options options);
  // For copy(): the settings and the client shared, a lock of its own.
  OpenAIChatCompletionsLMInvoker(const OpenAIChatCompletionsLMInvoker& source);
  ~OpenAIChatCompletionsLMInvoker() override;

  std::string class_name() const override { return "OpenAIChatCompletionsLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // The connection identity (the client options, the key as a fingerprint, never itself).
  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }
  const std::shared_ptr<const qorv_inference::schema::ClientConfig>& client_config() const {
    return BaseLMInvoker::client_config;
  }
  bool include_raw_response = false;

  // ---- construction and configuration ----
  std::string _get_otel_provider_name() const override;
  void _build_config() override;
  qorv_core::Json _format_tool(const qorv_core::Tool& tool) const;
  qorv_core::Json _format_response_schema(
      qorv_inference::schema::ResponseSchema& response_schema) const;

  // ---- the model call ----
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                            const qorv_core::Json& config,
                                                            OutputTransformerChain* streamer,
                                                            bool stream) override;
  // The request body: model, messages, stream, then the configuration's entries, "extra_body"
  // members at the top level, and for a stream "stream_options" with "include_usage" in the
  // request's own copy.
  qorv_core::Json _build_request(qorv_core::Json messages, const qorv_core::Json& config,
                                 bool stream) const;
  // The output mapping of a call, made from the invoker's current settings.
  virtual std::unique_ptr<openai_chat_completions::OutputMapper> _make_output_mapper() const;
  openai_chat_completions::OutputSettings _output_settings() const;

  // ---- message formatting ----
  qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override;

 protected:
  // The shared construction step of the family: the key resolved (and the base URL checked)
  // before anything else, the base construction with the member's model id, the traits'
  // class-level sets. The member then sets its own fields and calls
  // _finish_family_construction().
  OpenAIChatCompletionsLMInvoker(const ChatCompletionsTraits& traits,
                                 ChatCompletionsFamilyOptions options);
  // The base's virtual construction steps, then _connect_client().
  void _finish_family_construction();
  // The client settings and `client_kwargs` (the model kwargs, then the fixed "api_key"
  // fingerprint, "base_url", "timeout" and "max_retries"), a warning when a credential would
  // travel over plain HTTP to a host that is not this machine, and the client's registration
  // (with the given client configuration, or a fresh one per call when it is not honoured).
  void _connect_client(bool honour_client_config = true);
  std::shared_ptr<ChatCompletionsClient> _create_client() override;
  // What a member adds to the connection identity before the client is registered (its own
  // credentials as fingerprints, its own client options); nothing here.
  virtual void _extend_client_kwargs(qorv_core::Json& client_kwargs) const;
  bool _buffer_thinking_enabled() const override { return thinking.enabled; }

  const OpenAIClientSettings& client_settings() const noexcept { return client_settings_; }
  // Streamed requests ask for usage in "stream_options" unless a subclass sends its
  // configuration unchanged.
  bool _send_stream_usage = true;
  // The body's "model" is the model name ("" when none) unless a subclass sends none of its
  // own (a gateway routed by its configuration, a deployment that has no model name).
  bool _send_model_name = true;
  // The client's own time-out when a member takes one from its options; none: the retry's.
  std::optional<std::optional<double>> _client_timeout;

 private:
  // The standard and the streamed call are coroutines of their own: together, one frame
  // would hold both halves' state and pass the allocators' cached sizes.
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_with_client(
      ChatCompletionsClient& client, qorv_core::Json body, OutputTransformerChain* streamer,
      bool stream);
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_standard(ChatCompletionsClient& client,
                                                                     qorv_core::Json body);
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_streamed(
      ChatCompletionsClient& client, qorv_core::Json body, OutputTransformerChain* streamer);
  // The standard mapping; arguments that are not JSON raise with the answer kept.
  qorv_inference::schema::LMOutput _map_standard_output(
      const openai_chat_completions::OutputMapper& mapper, const qorv_core::Json& response) const;
  [[noreturn]] void _raise_stream_failure(
      const std::exception_ptr& failure,
      const openai_chat_completions::ChatCompletionsStreamAssembler& assembler) const;

  // The tools as the output mapping reads them, shared by the calls made while `tools` keeps
  // the stamp they were taken at instead of copied into every call.
  mutable std::mutex mapper_tools_mutex_;
  mutable std::shared_ptr<const std::vector<qorv_core::Tool>> mapper_tools_;
  mutable std::uint64_t mapper_tools_stamp_ = 0;
  // The model id's text, fixed at construction, spelt out once.
  mutable std::string mapper_model_id_;

  // What _finish_family_construction() turns into the client settings.
  struct PendingClient {
    std::optional<qorv_core::Json> model_kwargs{};
    std::optional<qorv_core::Secret> api_key{};
    std::string base_url{};
    qorv_clients::KeyVariable api_key_env{};
    // The traits' placeholder, which is no credential.
    bool placeholder_key = false;
  };
  PendingClient pending_client_{};
  OpenAIClientSettings client_settings_{};
  // The one-call lifecycle's provider client, made at the first call and shared by the calls
  // after it (_create_client); a copy of the invoker makes its own.
  client_management::SharedCallClient<qorv_clients::openai::Client> call_client_{};
};

// The options that reach a compatible provider (a row of the table): its base URL and the key
// from `api_key`, else from the provider's variable (ValueError naming it when unset).
// ValueError for a provider outside the table.
OpenAIChatCompletionsLMInvokerOptions compatible_provider_options(
    qorv_inference::schema::ModelProvider provider, std::string model_name,
    std::optional<qorv_core::Secret> api_key = std::nullopt);

}  // namespace qorv_inference::lm_invoker
