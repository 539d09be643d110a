// BaseLMInvoker: the provider-independent core of every language-model invoker. One call of
// `invoke` prepares and checks the input once, makes one model call (one "chat <model>" span,
// the provider's `_invoke` under the invoker's retry) and, with `max_calls` above 1, runs the
// requested tools between model calls.
//
//   class MyInvoker final : public qorv_inference::lm_invoker::BaseLMInvoker {
//    public:
//     explicit MyInvoker(qorv_inference::lm_invoker::BaseLMInvokerOptions options)
//         : BaseLMInvoker(std::move(options)) {
//       // Class-level settings first, then the virtual steps.
//       _supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
//       finish_construction();
//     }
//     std::string class_name() const override { return "MyInvoker"; }
//     std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker> _copy() const override {
//       return copy_of(*this);
//     }
//     qorv_core::Json _format_messages(
//         const std::vector<qorv_inference::schema::Message>& m) const override;
//     qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(
//         qorv_core::Json messages, const qorv_core::Json& config,
//         qorv_inference::lm_invoker::OutputTransformerChain* streamer, bool stream) override;
//   };
//
//   namespace lm = qorv_inference::lm_invoker;
//   auto invoker = std::make_shared<MyInvoker>(lm::BaseLMInvokerOptions{.model_id = id});
//   lm::InvokeOptions options{.max_calls = 3};
//   std::string prompt = "Weather in Oslo?";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(prompt, std::move(options));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/input_transformer/input_transformer_config.hpp"
#include "qorv_inference/invoker_core/invoker_core.hpp"
#include "qorv_inference/lm_invoker/lm_invoker_options.hpp"
#include "qorv_inference/lm_invoker/operations/invoker_contract.hpp"
#include "qorv_inference/lm_invoker/tracked.hpp"
#include "qorv_inference/observability/lm_span_attribute_setter.hpp"
#include "qorv_inference/observability/lm_stream_trace.hpp"
#include "qorv_inference/observability/lm_trace_content.hpp"
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "qorv_inference/output_transformer/output_transformer_config.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/context_window.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_inference/schema/model_id.hpp"
#include "qorv_inference/schema/native_tool.hpp"
#include "qorv_support/trace/span.hpp"

// The operation namespaces are reached through accessors; include their own headers to use them.
namespace qorv_inference::lm_invoker::operations {
namespace batch_operations {
class BatchOperations;
}
namespace data_store_operations {
class DataStoreOperations;
}
namespace file_operations {
class FileOperations;
}
namespace prompt_operations {
class PromptOperations;
}
namespace skill_operations {
class SkillOperations;
}
}  // namespace qorv_inference::lm_invoker::operations

namespace qorv_inference::lm_invoker {

using operations::InvokeOptions;
using output_transformer::OutputTransformerChain;

// The JSON-schema vocabulary of the base invoker; each provider has its own classes of the
// same names in its schema package.
namespace base_lm_invoker {
// Defines valid keys in LM invokers JSON schema.
struct Key {
  Key() = delete;
  static constexpr std::string_view ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr std::string_view ANY_OF = "anyOf";
  static constexpr std::string_view DATA_TYPE = "data_type";
  static constexpr std::string_view DATA_VALUE = "data_value";
  static constexpr std::string_view DEFAULT = "default";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view PROPERTIES = "properties";
  static constexpr std::string_view REQUIRED = "required";
  static constexpr std::string_view TITLE = "title";
  static constexpr std::string_view TYPE = "type";
};
// Defines valid input types in LM invokers JSON schema.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view NULL_ = "null";
};
// Defines valid output types in LM invokers JSON schema.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view INVALID = "invalid";
};
}  // namespace base_lm_invoker

// BaseLMInvoker's content policy: an optional, held as the options' members are.
using ContentPolicyHolder = invoker_core::OptionHolder<
    std::optional<qorv_inference::schema::content_policy::ContentPolicy>>;

// An owning pointer that a copy of its owner gets empty instead of copied. Not a unique_ptr,
// and its destructor and reset are defined in the library: T is complete only there, and a
// unique_ptr member was instantiated in every including unit.
template <typename T>
class FreshOnCopy {
 public:
  FreshOnCopy() noexcept = default;
  FreshOnCopy(const FreshOnCopy&) noexcept {}
  FreshOnCopy& operator=(const FreshOnCopy&) = delete;
  ~FreshOnCopy();

  T* get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  T* operator->() const noexcept { return value_; }
  T& operator*() const noexcept { return *value_; }
  // Takes ownership of `value` and destroys the one held before.
  void reset(T* value) noexcept;

 private:
  T* value_ = nullptr;
};

// Provider invokers derive from it and fill the hooks. Owned through std::shared_ptr; copied
// through copy(), never assigned. Used from one executor at a time; several invocations may
// run at once.
class BaseLMInvoker : public operations::OperationsInvoker, public invoker_core::InvokerCore {
 public:
  using Options = BaseLMInvokerOptions;

  ~BaseLMInvoker() override;
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  // A new invoker of the same concrete class that shares this one's client, settings and
  // transformer chains, with operation namespaces of its own: its prompt() holds no builder,
  // and building one there leaves this invoker's unchanged. Later set_tools or
  // set_response_schema calls on either one do not reach the other. NotImplementedError when
  // the concrete class does not supply `_copy`.
  std::shared_ptr<BaseLMInvoker> copy() const;

  // ---- identity (OperationsInvoker; the model id, the provider and the logger are the
  // core's) ----
  // The concrete class's name: names the logger and the errors.
  std::string class_name() const override = 0;
  const qorv_core::RetryConfig& retry_config() const override {
    return InvokerCore::retry_config();
  }
  const operations::ErrorResolver& _error_extractor() const override { return *error_extractor_; }
  qorv_core::Logger _logger() const override { return InvokerCore::_logger(); }

  // The bare model name; none when the identity is a deployment path alone.
  std::optional<std::string> model_name() const;

  // ---- operation namespaces: built on first access, then kept ----
  operations::batch_operations::BatchOperations& batch();
  operations::data_store_operations::DataStoreOperations& data_store();
  operations::file_operations::FileOperations& file();
  operations::prompt_operations::PromptOperations& prompt();
  operations::skill_operations::SkillOperations& skill();

  // ---- public operations ----
  // Replaces the tools (none clears) and rebuilds the built-in configuration.
  virtual void set_tools(std::optional<std::vector<qorv_inference::schema::LMTool>> tools);
  void clear_tools();
  // Checks, stores the schema (none clears) and rebuilds the built-in configuration.
  virtual void set_response_schema(
      std::optional<qorv_inference::schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // The model's context window, through `_get_context_window` under the retry configuration.
  qorv_core::Task<qorv_inference::schema::ContextWindow> get_context_window();
  // Input tokens of a prospective request (default hyperparameters take no part).
  qorv_core::Task<std::int64_t> count_input_tokens(qorv_inference::schema::LMInput messages);

  // The invocation pipeline with its tool loop. Cancelling it cancels the running model
  // call or tools; the result is then never half-done. Events already emitted by a failed
  // streamed attempt stay emitted.
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(qorv_inference::schema::LMInput messages,
                                                           InvokeOptions options) override;
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(
      qorv_inference::schema::LMInput messages);

  // release_resources (the core's): the persistent client's release when the invoker has
  // one, else nothing.

  // ---- settings (read by provider hooks; change them only through the setters) ----
  // `client_config` and `_model_id` are the core's.
  // Read as optionals. Held, as the options' members are, so that a unit naming the invoker
  // builds neither optional.
  ContentPolicyHolder content_policy{};
  // Json members start as empty objects, set by the constructor (out of line: a default member
  // value builds Json's constructors in every including unit).
  qorv_core::Json default_config;
  ResponseSchemaOption response_schema{};
  qorv_inference::schema::ThinkingConfig thinking{};
  // Deprecated; always none.
  std::optional<bool> output_analytics{};
  std::vector<input_transformer::InputTransformerConfig> input_transformers{};
  std::vector<output_transformer::OutputTransformerConfig> output_transformers{};
  // Function tools, which the tool loop runs, and provider-native tools. Read and assigned as
  // a vector; a call keeps what it made of them while their stamp stays.
  Tracked<std::vector<qorv_core::Tool>> tools{};
  std::vector<qorv_inference::schema::NativeTool> native_tools{};
  // Tool name -> the last tool of that name.
  std::map<std::string, qorv_core::Tool, std::less<>> _tool_dict{};
  // Request configuration derived from the settings by `_build_config`. Read and assigned as
  // a Json; a call keeps its written form while the stamp stays.
  Tracked<qorv_core::Json> _builtin_config;

  // ---- class-level settings: a provider sets them in its constructor, before
  // finish_construction() ----
  std::set<qorv_inference::schema::AttachmentType> _supported_attachments{};
  std::set<qorv_inference::schema::AttachmentType> _supported_url_attachments{};
  std::set<qorv_inference::schema::NativeToolType> _supported_native_tools{};
  bool _supports_assistant_attachments = false;
  // Keys every request of the provider carries.
  qorv_core::Json _required_config;
  // The provider's default hyperparameters (copied into default_config when none are given).
  qorv_core::Json _default_config;
  // Keys of `_builtin_config` whose values the provider's `_invoke` only copies into the
  // request body: a model call's configuration carries them written once, as
  // qorv_support::json::prewritten values, while they equal what was written.
  std::set<std::string, std::less<>> _prewritten_config_keys{};
  // What is written of such a value: the form the provider's request sends; the base: itself.
  virtual qorv_core::Json _prewritten_form(std::string_view key,
                                           const qorv_core::Json& value) const;

  // ---- provider hooks ----
  // Builds `_builtin_config` from scratch; the base sets an empty mapping. Runs at the end of
  // construction and after every set_tools / set_response_schema.
  virtual void _build_config();
  // Messages to the provider's request items; called on every attempt of every model call,
  // by count_input_tokens and by batch operations. The base refuses (NotImplementedError).
  virtual qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const = 0;
  // One provider call. `messages`: what `_format_messages` returned for this attempt.
  // `config`: the invocation's runtime configuration, valid until the task ends; never change
  // it or its nested values (copy what a request changes). With `stream` true, mark the first
  // chunk and emit every event through `streamer` (then never null); with `stream` false
  // `streamer` is null and nothing is emitted. Returns one complete output, without output
  // transformers applied; provider failures propagate as raised (the retry translates them).
  virtual qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(
      qorv_core::Json messages, const qorv_core::Json& config, OutputTransformerChain* streamer,
      bool stream) = 0;
  // Asynchronous work on the messages before each formatting (uploads); the base returns them.
  virtual qorv_core::Task<std::vector<qorv_inference::schema::Message>> _prepare_messages(
      std::vector<qorv_inference::schema::Message> messages);
  // Takes the system message out: (messages, system-message configuration). The base returns
  // the messages and a new empty mapping.
  virtual std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json>
  _handle_system_message(std::vector<qorv_inference::schema::Message> messages) const;
  // The base refuses with NotImplementedError naming the class and the model id.
  virtual qorv_core::Task<qorv_inference::schema::ContextWindow> _get_context_window();
  virtual qorv_core::Task<std::int64_t> _count_input_tokens(qorv_core::Json messages,
                                                            qorv_core::Json config);

  // Content dispatch for `_format_messages`: URL attachment, attachment (uploaded too), tool
  // call, tool result, thinking, else text (only the text hook gets `kwargs`).
  qorv_core::Json _parse_content(
      const qorv_inference::schema::MessageContent& content,
      const qorv_core::Json& kwargs = qorv_core::empty_json_object()) const;
  // Each base hook raises ValueError "`<Kind>` is not supported." ("Text is not supported.").
  virtual qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const;
  virtual qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const;
  virtual qorv_core::Json _parse_tool_call(const qorv_inference::schema::ToolCall& content) const;
  virtual qorv_core::Json _parse_tool_result(
      const qorv_inference::schema::ToolResult& content) const;
  virtual qorv_core::Json _parse_thinking(const qorv_inference::schema::Thinking& content) const;
  virtual qorv_core::Json _parse_text(const std::string& content,
                                      const qorv_core::Json& kwargs) const;

  // ---- structured output and native tools ----
  // A mapping as the response schema's value: a record instance for a record type, else the
  // mapping itself. TypeError "Expected structured_output to be a dictionary, got <class
  // 'list'>." for any other value; a record's validation error propagates.
  qorv_inference::schema::StructuredOutput _extract_structured_output(
      const qorv_core::Json& structured_output) const;
  // The model's answer text read by the lenient repairing reader, then as above. When the
  // provider reports the output cut at its length limit (`truncated`), the repaired value is
  // kept and a warning says the structured output may be incomplete.
  qorv_inference::schema::StructuredOutput _extract_structured_output_from_text(
      std::string_view text, bool truncated = false) const;
  // Makes every property required, in place; returns `schema`. Nested schemas untouched.
  static qorv_core::Json& _handle_json_schema_optional_field(qorv_core::Json& schema);
  // The forced tool of providers without native structured output: name and description are
  // the schema's "title" (a missing-key error without one), input_schema the schema.
  static qorv_core::Tool _create_response_schema_tool(
      const qorv_inference::schema::ResponseSchema& response_schema);
  bool _has_native_tool(qorv_inference::schema::NativeToolType tool_type) const;

  // ---- input preparation ----
  // (messages, runtime configuration): normalise, input transformers, validation, content
  // policy, attachment context, system message, then the configuration layers (user over
  // required over built-in over system-message).
  virtual std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _process_input(
      const qorv_inference::schema::LMInput& messages,
      const std::optional<qorv_core::Json>& config) const;
  std::vector<qorv_inference::schema::Message> _apply_content_policy(
      std::vector<qorv_inference::schema::Message> messages) const;
  std::vector<qorv_inference::schema::Message> _apply_attachment_context(
      std::vector<qorv_inference::schema::Message> messages) const;
  // (messages without a leading system message, its text); a lone system message becomes
  // one user message with no system text.
  std::pair<std::vector<qorv_inference::schema::Message>, std::optional<std::string>>
  _separate_system_message(std::vector<qorv_inference::schema::Message> messages) const;
  // The first text of a leading system message of the raw input; none otherwise.
  static std::optional<std::string> _get_system_message(
      const qorv_inference::schema::LMInput& messages);

  // ---- validation (ValueError with a fixed message on the first fault) ----
  virtual void _validate_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const;
  virtual void _validate_message(const qorv_inference::schema::Message& message) const;
  virtual void _validate_message_content(
      qorv_inference::schema::MessageRole role,
      const qorv_inference::schema::MessageContent& content) const;
  static void _validate_content_role(
      qorv_inference::schema::MessageRole role, std::string_view content_type,
      const std::set<qorv_inference::schema::MessageRole>& allowed_roles);
  virtual void _validate_attachment(const qorv_inference::schema::AttachmentPtr& content) const;

  // ---- tool loop ----
  // The assistant message of one output: its thinking, texts and tool calls, in order.
  qorv_inference::schema::Message _build_tool_call_message(
      const qorv_inference::schema::LMOutput& lm_output) const;
  // Runs one call with the invoker's tools; the user message with its one ToolResult.
  qorv_core::Task<qorv_inference::schema::Message> _invoke_tool(
      qorv_inference::schema::ToolCall tool_call);
  static std::vector<qorv_inference::schema::Message> _merge_adjacent_tool_result_messages(
      const std::vector<qorv_inference::schema::Message>& messages);

  // What an invocation carries from its set-up into its model calls. Built by a plain
  // function, so that the invocation's coroutine frame holds only this (a frame past about a
  // kilobyte is refused by the allocators' caches and costs the slow path on every call).
  struct InvocationPlan;
  // Takes the caller's messages where the class keeps the base `_process_input`.
  InvocationPlan _plan_invocation(qorv_inference::schema::LMInput& messages,
                                  const InvokeOptions& options) const;
  // The rounds after a model call that called tools: run the calls, call the model again,
  // sum the usage; until no call is asked for or `max_calls` is reached. `output` is the
  // first call's, replaced by each round's.
  qorv_core::Task<void> _invoke_tool_rounds(qorv_inference::schema::LMOutput& output,
                                            std::vector<qorv_inference::schema::ToolCall> calls,
                                            InvocationPlan& plan, const InvokeOptions& options);

  // ---- one model call ----
  // One span, the retry around `_invoke_single`, the span's result side or error type.
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_with_span(
      const std::vector<qorv_inference::schema::Message>& messages, const qorv_core::Json& config,
      std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
      const observability::LMTraceContext& trace_context,
      std::optional<qorv_support::trace::SpanContext> parent_span);
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_with_span(
      const std::vector<qorv_inference::schema::Message>& messages, const qorv_core::Json& config,
      std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
      const observability::LMTraceContext& trace_context) {
    return _invoke_with_span(messages, config, std::move(event_emitter), trace_context,
                             std::nullopt);
  }
  // One attempt: prepare, format, a fresh output transformer chain, `_invoke`, transform; the
  // output goes to `out`, made only then. A void attempt is what the time-out bounds, with no
  // frame between.
  qorv_core::Task<void> _invoke_single(std::unique_ptr<qorv_inference::schema::LMOutput>& out,
                                       const std::vector<qorv_inference::schema::Message>& messages,
                                       const qorv_core::Json& config,
                                       std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
                                       observability::LMStreamTraceState* stream_trace);
  // The request side of a model call's span (system instructions, tool definitions, input)
  // and its result side (output, usage, response metadata).
  void _record_span_request(qorv_support::trace::Span& span,
                            const observability::LMTraceContext& trace_context,
                            const std::vector<qorv_inference::schema::Message>& messages) const;
  void _record_span_result(qorv_support::trace::Span& span,
                           const observability::LMTraceContext& trace_context,
                           const qorv_inference::schema::LMOutput& output) const;
  // Starts the client span of one model call with its request attributes.
  std::shared_ptr<qorv_support::trace::Span> _build_invoke_span(
      bool stream, const qorv_support::trace::Attributes& trace_attributes,
      std::optional<qorv_support::trace::SpanContext> parent_span = std::nullopt) const;

  // ---- construction builders ----
  qorv_inference::schema::ThinkingConfig _normalize_thinking_config(
      const ThinkingArg& thinking) const;
  void _handle_deprecated_io_transformers(
      const std::optional<input_transformer::InputTransformer>& input_transformer,
      const std::optional<output_transformer::OutputTransformer>& output_transformer);
  // Splits the tools into `tools` and `native_tools` and rebuilds `_tool_dict`. ValueError
  // "Unsupported native tool type: 'x'." for a type outside `_supported_native_tools`.
  virtual void _build_tools(const std::vector<qorv_inference::schema::LMTool>& tools);
  static qorv_core::RetryConfig _build_retry_config(
      const std::optional<RetryConfigArg>& retry_config);
  static std::optional<qorv_inference::schema::content_policy::ContentPolicy> _build_content_policy(
      const std::optional<ContentPolicyArg>& content_policy);
  // None and record types pass; a mapping must be a valid Draft 2020-12 schema.
  static void _validate_response_schema(
      const std::optional<qorv_inference::schema::ResponseSchema>& response_schema);

  // The tool of that name, or null.
  const qorv_core::Tool* _find_tool(std::string_view name) const;

 protected:
  // Keeps the options; runs nothing. The concrete class calls finish_construction().
  explicit BaseLMInvoker(Options options);
  // The copy behind copy(): every setting, the retry configuration and the client are shared
  // or copied; the operation namespaces start empty.
  BaseLMInvoker(const BaseLMInvoker& source);

  // Each concrete class returns a copy of itself, in one line:
  //   std::shared_ptr<BaseLMInvoker> _copy() const override { return copy_of(*this); }
  // A class whose members cannot be copied as they are writes its own copy constructor.
  virtual std::shared_ptr<BaseLMInvoker> _copy() const = 0;
  template <typename Self>
  static std::shared_ptr<BaseLMInvoker> copy_of(const Self& self) {
    return std::make_shared<Self>(self);
  }
  // The construction steps in their order (they call virtual hooks): response schema check,
  // client configuration, settings, retry configuration with the invoker's translator,
  // transformers, tools, then `_build_config`. Call once, from the concrete class.
  void finish_construction();

  // Namespace factories: a provider returns its own namespace class.
  virtual std::unique_ptr<operations::batch_operations::BatchOperations> _make_batch();
  virtual std::unique_ptr<operations::data_store_operations::DataStoreOperations>
  _make_data_store();
  virtual std::unique_ptr<operations::file_operations::FileOperations> _make_file();
  // None (the default): the SDK's own namespace for the provider, chosen by skill().
  virtual std::unique_ptr<operations::skill_operations::SkillOperations> _make_skill();

 private:
  struct Namespaces;
  struct PreparedConfig;

  Namespaces& namespaces();
  // `_builtin_config` with the values of `_prewritten_config_keys` written once.
  const qorv_core::Json& _call_builtin_config() const;
  // Copies `builtin`'s members into a call's configuration; of the prepared configuration's
  // prewritten members only views, so many tools cost neither a byte copy nor an allocation.
  void _copy_builtin_into(const qorv_core::Json& builtin, qorv_core::Json& config) const;
  // What keeps the texts those views point to: a call's plan holds it until the call ends.
  std::shared_ptr<const qorv_core::Json> _viewed_config() const;
  // The base `_process_input` on an input the call owns: its messages are moved, not copied.
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _process_owned_input(
      qorv_inference::schema::LMInput&& messages,
      const std::optional<qorv_core::Json>& config) const;
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _process_input_over(
      std::vector<qorv_inference::schema::Message> messages,
      const std::optional<qorv_core::Json>& config, const qorv_core::Json& builtin) const;
  // One model call, as `_invoke_with_span`, and one attempt, as `_invoke_single`, whose output
  // goes into `out`, set only once it is made: the invocation's frame holds it, so no output
  // is moved out of a frame of theirs or kept on the heap. A plain function: a standard call
  // whose span records nothing gets the retry's own task; otherwise `_spanned_model_call`.
  qorv_core::Task<void> _model_call(std::optional<qorv_inference::schema::LMOutput>& out,
                                    const std::vector<qorv_inference::schema::Message>& messages,
                                    const qorv_core::Json& config,
                                    std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
                                    const observability::LMTraceContext& trace_context,
                                    std::optional<qorv_support::trace::SpanContext> parent_span);
  qorv_core::Task<void> _spanned_model_call(
      std::optional<qorv_inference::schema::LMOutput>& out,
      const std::vector<qorv_inference::schema::Message>& messages, const qorv_core::Json& config,
      std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
      const observability::LMTraceContext& trace_context,
      std::shared_ptr<qorv_support::trace::Span> span);
  qorv_core::Task<void> _attempt(std::optional<qorv_inference::schema::LMOutput>& out,
                                 const std::vector<qorv_inference::schema::Message>& messages,
                                 const qorv_core::Json& config,
                                 std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
                                 observability::LMStreamTraceState* stream_trace);
  std::shared_ptr<operations::prompt_operations::PromptOperations>& _prompt_slot();
  std::shared_ptr<operations::skill_operations::SkillOperations>& _skill_slot();

  Options options_;
  std::shared_ptr<const operations::ErrorResolver> error_extractor_;
  std::shared_ptr<const observability::LMSpanAttributeSetter> _span_setter;
  FreshOnCopy<Namespaces> namespaces_;
  mutable FreshOnCopy<PreparedConfig> prepared_config_;
  // Set while a call is planned: the base `_process_input` then hands on the prewritten
  // configuration; a direct call (or an override's own logic) sees the plain tree.
  mutable bool planning_call_ = false;
};

}  // namespace qorv_inference::lm_invoker
