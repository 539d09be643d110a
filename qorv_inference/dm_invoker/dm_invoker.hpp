// BaseDMInvoker: the provider-independent core of every decision-model invoker. One call of
// `invoke` checks the questions, merges the request configuration, validates the attachments
// in the state and the questions, and runs the provider's `_invoke` once per attempt inside
// one "decisions <model>" client span under the invoker's retry and error translation.
//
//   class MyDMInvoker final : public BaseDMInvoker {
//    public:
//     explicit MyDMInvoker(BaseDMInvokerOptions o) : BaseDMInvoker(std::move(o)) {
//       finish_construction();
//     }
//     std::string class_name() const override { return "MyDMInvoker"; }
//     qorv_core::Task<schema::DMOutput> _invoke(const schema::DMInput& input) override;
//     schema::OrderedMap<schema::DMAnswer> _process_answers(const qorv_core::Json& r) const override;
//   };
//
//   schema::OrderedMap<schema::DMQuestion> questions = {{"urgent", schema::DMQuestion::noul("Urgent?")}};
//   schema::DMOutput out = co_await invoker->invoke(schema::DMContent("Server down"), questions);
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/dm_input.hpp"
#include "qorv_inference/schema/dm_output.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_support::trace {
class Span;
}

namespace qorv_inference::dm_invoker {

// Defines metadata keys used by decision model invokers.
struct Key {
  Key() = delete;
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view PROVIDER = "provider";
  // The questions the provider left without an answer (a list of their names).
  static constexpr std::string_view UNANSWERED_QUESTIONS = "unanswered_questions";
};

using RetryConfigArg = std::variant<qorv_core::RetryConfig, qorv_core::Json>;
using ClientConfigArg = std::variant<std::shared_ptr<const schema::ClientConfig>, qorv_core::Json>;

// The settings every decision-model invoker's constructor takes, declared once; a provider's
// options list them among its own fields so each stays one flat aggregate.
#define QORV_DM_INVOKER_OPTIONS                                                             \
  /* None: the class's default configuration; kept as given. */                              \
  std::optional<::qorv_core::Json> default_hyperparameters = std::nullopt;                  \
  /* None: no retry and a time-out of INVOKER_DEFAULT_TIMEOUT seconds. */                   \
  std::optional<::qorv_inference::dm_invoker::RetryConfigArg> retry_config = std::nullopt;  \
  /* Honoured only by invokers with a persistent client; others warn and ignore it. */      \
  std::optional<::qorv_inference::dm_invoker::ClientConfigArg> client_config = std::nullopt;

struct BaseDMInvokerOptions {
  schema::ModelId model_id{};
  QORV_DM_INVOKER_OPTIONS
};

template <typename ProviderOptions>
BaseDMInvokerOptions base_dm_invoker_options(schema::ModelId model_id, ProviderOptions& o) {
  BaseDMInvokerOptions base;
  base.model_id = std::move(model_id);
  base.default_hyperparameters = std::move(o.default_hyperparameters);
  base.retry_config = std::move(o.retry_config);
  base.client_config = std::move(o.client_config);
  return base;
}

// Non-copyable; owned through std::shared_ptr. Used from one executor at a time; several
// invocations may run at once.
class BaseDMInvoker {
 public:
  using Options = BaseDMInvokerOptions;

  virtual ~BaseDMInvoker();
  BaseDMInvoker(const BaseDMInvoker&) = delete;
  BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;

  // ---- identity ----
  virtual std::string class_name() const = 0;
  qorv_core::Logger _logger() const;
  std::string model_id() const;
  // The provider's text value (a provider may name another one).
  virtual std::string model_provider() const;
  // Empty when the model id has no name.
  std::string model_name() const;

  // ---- public operations ----
  // ValueError "`questions` must contain at least one question." without questions; the
  // validation errors of the content; what the retried provider call finally raises.
  qorv_core::Task<schema::DMOutput> invoke(
      schema::DMContent state, schema::OrderedMap<schema::DMQuestion> questions,
      std::optional<qorv_core::Json> hyperparameters = std::nullopt,
      std::optional<qorv_core::Json> trace_attributes = std::nullopt);
  // A provider with a persistent client overrides it to release that client.
  virtual qorv_core::Task<void> release_resources();

  // ---- settings ----
  schema::ModelId _model_id{};
  qorv_core::Json default_config = qorv_core::Json::object();
  const qorv_core::RetryConfig& retry_config() const { return retry_config_; }
  std::shared_ptr<const schema::ClientConfig> client_config{};
  // The provider's fixed request options, from `_build_config`.
  qorv_core::Json _builtin_config = qorv_core::Json::object();

  // ---- class-level settings: a provider sets them in its constructor ----
  qorv_core::Json _default_config = qorv_core::Json::object();
  std::set<schema::AttachmentType> _supported_state_attachments{};
  std::set<schema::AttachmentType> _supported_state_url_attachments{};
  std::set<schema::AttachmentType> _supported_question_attachments{};
  std::set<schema::AttachmentType> _supported_question_url_attachments{};

  // ---- hooks ----
  static qorv_core::RetryConfig _build_retry_config(const std::optional<RetryConfigArg>& value);
  virtual void _build_config();
  // The three configuration layers (built-in, then the call's or the default options), the
  // record's validation and the content check.
  schema::DMInput _prepare_dm_input(schema::DMContent state,
                                    schema::OrderedMap<schema::DMQuestion> questions,
                                    const std::optional<qorv_core::Json>& hyperparameters,
                                    qorv_core::Json trace_attributes) const;
  // One provider request and its translation into an output.
  virtual qorv_core::Task<schema::DMOutput> _invoke(const schema::DMInput& dm_input) = 0;
  std::shared_ptr<qorv_support::trace::Span> _build_invoke_span(
      const qorv_core::Json& trace_attributes) const;
  virtual std::string _get_otel_provider_name() const;
  void _set_response_span_attributes(qorv_support::trace::Span& span,
                                     const schema::DMOutput& output) const;

  // ValueError for the first unsupported attachment anywhere in `content`.
  void _validate_content(const schema::DMContent& content, bool is_question = false) const;
  void _validate_attachment(const schema::AttachmentPtr& content, bool is_question) const;
  // The provider's request forms; the base gives each value's JSON form.
  virtual qorv_core::Json _format_state(const schema::DMContent& state) const;
  virtual qorv_core::Json _format_questions(
      const schema::OrderedMap<schema::DMQuestion>& questions) const;
  virtual qorv_core::Json _format_question(const std::string& name,
                                           const schema::DMQuestion& question) const;
  // The answers, usage and metadata hooks into one output; InvokerRuntimeError "Failed to
  // parse decisions model output." (the failure kept as its cause) when any of them fails.
  schema::DMOutput _process_output(const qorv_core::Json& response) const;
  virtual schema::OrderedMap<schema::DMAnswer> _process_answers(
      const qorv_core::Json& response) const = 0;
  virtual std::optional<schema::TokenUsage> _process_usage(const qorv_core::Json& response) const;
  virtual qorv_core::Json _process_metadata(const qorv_core::Json& response) const;

  // True for invokers with the persistent-client capability (no client_config warning).
  virtual bool _has_persistent_client() const { return false; }

 protected:
  // Keeps the options; runs nothing. The concrete class calls finish_construction().
  explicit BaseDMInvoker(Options options);
  void finish_construction();

 private:
  void validate_value(const schema::DMValue& value, bool is_question) const;

  Options options_;
  qorv_core::RetryConfig retry_config_{};
  mutable std::optional<qorv_core::Logger> logger_{};
};

}  // namespace qorv_inference::dm_invoker
