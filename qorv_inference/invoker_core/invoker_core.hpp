// InvokerCore: what every invoker has whatever its family (language, embedding or decision
// model): the model identity, the logger named after the concrete class, the retry
// configuration with the invoker's error translator, the client configuration and its
// warning, the binding of a persistent client, the supported-attachment vocabulary, the
// refusals of unsupported contents, the client span of a model call and its failure path.
// The three family bases derive from it and keep the names, steps and hooks of their own.
//
//   #include "qorv_inference/exceptions/error_translator.hpp"
//   namespace exceptions = qorv_inference::exceptions;
//   namespace invoker_core = qorv_inference::invoker_core;
//   class BaseXInvoker : public invoker_core::InvokerCore {
//    protected:
//     void finish_construction() {
//       _model_id = std::move(options.model_id);
//       client_config = _client_config_record(options.client_config);
//       _install_retry_config(exceptions::build_retry_config(options.retry_config));
//       _bind_persistent_client();
//     }
//   };
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/loop_owner.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/invoker_core/invoker_options.hpp"
#include "qorv_inference/invoker_core/resource_holder.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/model_id.hpp"

// Held by pointer: a file that includes an invoker header does not parse the error extractors.
namespace qorv_inference::exceptions {
class InvokerErrorTranslator;
}  // namespace qorv_inference::exceptions

namespace qorv_support::trace {
class Attributes;
class Span;
struct SpanContext;
}  // namespace qorv_support::trace

namespace qorv_inference::invoker_core {

// Owned through std::shared_ptr by the family's concrete classes; copied only by a family's
// own copy operation (the copy shares the configuration), never assigned.
class InvokerCore : public virtual ResourceHolder {
 public:
  ~InvokerCore() override;
  InvokerCore& operator=(const InvokerCore&) = delete;

  // ---- identity ----
  // The concrete class's name: names the logger and the errors.
  virtual std::string class_name() const = 0;
  // The model-id text form.
  std::string model_id() const;
  // The provider's text value (a decision provider may name another one).
  virtual std::string model_provider() const;
  // The provider's name under the GenAI conventions: OTEL_PROVIDER_MAPPING, else the value.
  virtual std::string _get_otel_provider_name() const;
  // The logger named after the concrete class, created on first use.
  qorv_core::Logger _logger() const;
  // The invoker's own copy; its last error translator is the invoker's.
  const qorv_core::RetryConfig& retry_config() const { return retry_config_; }
  // True for invokers with the persistent-client capability (no client_config warning).
  virtual bool _has_persistent_client() const;

  schema::ModelId _model_id{};
  std::shared_ptr<const schema::ClientConfig> client_config{};

 protected:
  InvokerCore();
  InvokerCore(const InvokerCore&) = default;

  // ---- construction steps, run by the family's finish_construction in its own order ----
  // Whether the caller gave a client configuration: anything but none, an empty mapping too.
  static bool _client_config_given(const std::optional<ClientConfigArg>& value);
  // The record kept: the caller's record itself, a mapping validated into a new one; none
  // or an empty mapping gives the default (ephemeral) record.
  static std::shared_ptr<const schema::ClientConfig> _client_config_record(
      const std::optional<ClientConfigArg>& value);
  // Logs `text` (one %r: the quoted class name) when the configuration was given to an
  // invoker that keeps no client.
  void _warn_unhonoured_client_config(const std::optional<ClientConfigArg>& value,
                                      std::string_view text) const;
  static std::optional<schema::content_policy::ContentPolicy> _content_policy_of(
      const std::optional<ContentPolicyArg>& value);
  // Keeps a copy of `built` whose error translators are its own followed by the invoker's,
  // made for the model id's provider and the class name (set `_model_id` first).
  void _install_retry_config(const qorv_core::RetryConfig& built);
  const exceptions::InvokerErrorTranslator& _invoker_translator() const { return *translator_; }
  // Hands the client configuration and the model id to the persistent-client capability,
  // when the invoker has one; the provider then sets its client keywords and registers.
  void _bind_persistent_client();

  // ---- input vocabulary ----
  // The attachment type of a MIME type's top-level part: "application" and "text" count as
  // "document", any other part is the type itself.
  static std::string _attachment_type_of(std::string top_level);
  // The same for a whole MIME type, which must be exactly a top-level type and a subtype:
  // ValueError "Invalid MIME type '<mime>': expected a top-level type and a subtype separated
  // by '/'." otherwise.
  static std::string _attachment_type_of_mime(const std::string& mime);
  // The types' values joined by ", "; "None" for an empty set.
  static std::string _supported_types_text(const std::set<schema::AttachmentType>& types);
  static bool _supports_type(const std::set<schema::AttachmentType>& types, std::string_view type);
  // The base refusal of a content kind: ValueError "`<kind>` is not supported.", or "Text is
  // not supported." for an empty kind.
  [[noreturn]] static void _refuse_content(std::string_view kind);

  // ---- the client span of one model call ----
  // "<operation> <model name>" ("<operation>" without a name), kind client, the caller's
  // attributes, then the operation, the provider, the stream flag when given and the model
  // name when not empty. Untraced: a span that keeps only its parent's context.
  std::shared_ptr<qorv_support::trace::Span> _start_invoke_span(
      std::string_view operation, const qorv_support::trace::Attributes& trace_attributes,
      std::optional<bool> stream = std::nullopt,
      const qorv_support::trace::SpanContext* parent = nullptr) const;
  // Marks `failure` on the span (error type, exception event, status), ends it and rethrows.
  [[noreturn]] static void _fail_span(qorv_support::trace::Span& span,
                                      const std::exception_ptr& failure);
  // Admits a call of the event loop `ex` belongs to; while calls of another loop are in
  // flight, qorv_core::RuntimeError naming the class (the invoker's state is one loop's).
  qorv_core::LoopOwner::Admission _admit_caller(const boost::asio::any_io_executor& ex);

 private:
  qorv_core::LoopOwner loop_owner_{};
  qorv_core::RetryConfig retry_config_{};
  std::shared_ptr<const exceptions::InvokerErrorTranslator> translator_;
  mutable std::optional<qorv_core::Logger> logger_;
};

}  // namespace qorv_inference::invoker_core
