// BaseDMInvoker: the provider-independent core of every decision-model invoker. One call of
// `invoke` checks the questions, merges the request configuration, validates the attachments
// in the state and the questions, and runs the provider's `_invoke` once per attempt inside
// one "decisions <model>" client span under the invoker's retry and error translation.
//
//   namespace qs = qorv_inference::schema;
//   class MyDMInvoker final : public qorv_inference::dm_invoker::BaseDMInvoker {
//    public:
//     explicit MyDMInvoker(qorv_inference::dm_invoker::BaseDMInvokerOptions o)
//         : BaseDMInvoker(std::move(o)) {
//       finish_construction();
//     }
//     std::string class_name() const override { return "MyDMInvoker"; }
//     qorv_core::Task<qs::DMOutput> _invoke(const qs::DMInput& input) override;
//     qs::OrderedMap<qs::DMAnswer> _process_answers(const qorv_core::Json& r) const override;
//   };
//
//   auto invoker = std::make_shared<MyDMInvoker>(
//       qorv_inference::dm_invoker::BaseDMInvokerOptions{.model_id = id});
//   qs::OrderedMap<qs::DMQuestion> questions = {{"urgent", qs::DMQuestion::noul("Urgent?")}};
//   qs::DMOutput out = co_await invoker->invoke(qs::DMContent("Server down"), questions);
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
#include "qorv_inference/invoker_core/invoker_core.hpp"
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

using invoker_core::ClientConfigArg;
using invoker_core::RetryConfigArg;

// The settings every decision-model invoker's constructor takes, declared once; a provider's
// options list them among its own fields so each stays one flat aggregate. Hyperparameters:
// none gives the class's default configuration; a given mapping is kept as given.
#define QORV_DM_INVOKER_OPTIONS               \
  QORV_INVOKER_DEFAULT_HYPERPARAMETERS_OPTION \
  QORV_INVOKER_RETRY_CONFIG_OPTION            \
  QORV_INVOKER_CLIENT_CONFIG_OPTION

struct BaseDMInvokerOptions {
  qorv_inference::schema::ModelId model_id{};
  QORV_DM_INVOKER_OPTIONS
};

template <typename ProviderOptions>
BaseDMInvokerOptions base_dm_invoker_options(qorv_inference::schema::ModelId model_id,
                                             ProviderOptions& o) {
  return invoker_core::base_options<BaseDMInvokerOptions>(std::move(model_id), o);
}

// Non-copyable; owned through std::shared_ptr. Used from one executor at a time; several
// invocations may run at once.
class BaseDMInvoker : public invoker_core::InvokerCore {
 public:
  using Options = BaseDMInvokerOptions;

  ~BaseDMInvoker() override;
  BaseDMInvoker(const BaseDMInvoker&) = delete;
  BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;

  // ---- identity: the core's; the model name is empty when the model id has none ----
  std::string model_name() const;

  // ---- public operations ----
  // ValueError "`questions` must contain at least one question." without questions; the
  // validation errors of the content; what the retried provider call finally raises.
  qorv_core::Task<qorv_inference::schema::DMOutput> invoke(
      qorv_inference::schema::DMContent state,
      qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions,
      std::optional<qorv_core::Json> hyperparameters,
      std::optional<qorv_core::Json> trace_attributes);
  qorv_core::Task<qorv_inference::schema::DMOutput> invoke(
      qorv_inference::schema::DMContent state,
      qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions);
  qorv_core::Task<qorv_inference::schema::DMOutput> invoke(
      qorv_inference::schema::DMContent state,
      qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions,
      std::optional<qorv_core::Json> hyperparameters);
  // release_resources (the core's): the persistent client's release when the invoker has
  // one, else nothing.

  // ---- settings ----
  qorv_core::Json default_config = qorv_core::empty_json_object();
  // The provider's fixed request options, from `_build_config`.
  qorv_core::Json _builtin_config = qorv_core::empty_json_object();

  // ---- class-level settings: a provider sets them in its constructor ----
  qorv_core::Json _default_config = qorv_core::empty_json_object();
  std::set<qorv_inference::schema::AttachmentType> _supported_state_attachments{};
  std::set<qorv_inference::schema::AttachmentType> _supported_state_url_attachments{};
  std::set<qorv_inference::schema::AttachmentType> _supported_question_attachments{};
  std::set<qorv_inference::schema::AttachmentType> _supported_question_url_attachments{};

  // ---- hooks ----
  static qorv_core::RetryConfig _build_retry_config(const std::optional<RetryConfigArg>& value);
  virtual void _build_config();
  // The three configuration layers (built-in, then the call's or the default options), the
  // record's validation and the content check.
  qorv_inference::schema::DMInput _prepare_dm_input(
      qorv_inference::schema::DMContent state,
      qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions,
      const std::optional<qorv_core::Json>& hyperparameters,
      qorv_core::Json trace_attributes) const;
  // One provider request and its translation into an output.
  virtual qorv_core::Task<qorv_inference::schema::DMOutput> _invoke(
      const qorv_inference::schema::DMInput& dm_input) = 0;
  std::shared_ptr<qorv_support::trace::Span> _build_invoke_span(
      const qorv_core::Json& trace_attributes) const;
  void _set_response_span_attributes(qorv_support::trace::Span& span,
                                     const qorv_inference::schema::DMOutput& output) const;

  // ValueError for the first unsupported attachment anywhere in `content`.
  void _validate_content(const qorv_inference::schema::DMContent& content,
                         bool is_question = false) const;
  void _validate_attachment(const qorv_inference::schema::AttachmentPtr& content,
                            bool is_question) const;
  // The provider's request forms; the base gives each value's JSON form.
  virtual qorv_core::Json _format_state(const qorv_inference::schema::DMContent& state) const;
  virtual qorv_core::Json _format_questions(
      const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion>& questions)
      const;
  virtual qorv_core::Json _format_question(
      const std::string& name, const qorv_inference::schema::DMQuestion& question) const;
  // The answers, usage and metadata hooks into one output; InvokerRuntimeError "Failed to
  // parse decisions model output." (the failure kept as its cause, the body's beginning in
  // the debug information, not retryable) when any of them fails.
  qorv_inference::schema::DMOutput _process_output(const qorv_core::Json& response) const;
  virtual qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> _process_answers(
      const qorv_core::Json& response) const = 0;
  virtual std::optional<qorv_inference::schema::TokenUsage> _process_usage(
      const qorv_core::Json& response) const;
  virtual qorv_core::Json _process_metadata(const qorv_core::Json& response) const;

 protected:
  // Keeps the options; runs nothing. The concrete class calls finish_construction().
  explicit BaseDMInvoker(Options options);
  void finish_construction();

 private:
  void validate_value(const qorv_inference::schema::DMValue& value, bool is_question) const;

  Options options_;
};

}  // namespace qorv_inference::dm_invoker
