// BaseEMInvoker: the provider-independent core of every embedding invoker. One call of
// `invoke` prepares the contents (validation, content policy, flattening for fusion,
// truncation, formatting), makes one provider call for all of them inside one
// "embeddings <model>" client span under the invoker's retry and error translation, then
// fuses the vectors of mixed-modality items.
//
//   namespace em = qorv_inference::em_invoker;
//   namespace qs = qorv_inference::schema;
//   class MyEMInvoker final : public qorv_inference::em_invoker::BaseEMInvoker {
//    public:
//     explicit MyEMInvoker(qorv_inference::em_invoker::BaseEMInvokerOptions options)
//         : BaseEMInvoker(std::move(options)) {
//       finish_construction();
//     }
//     std::string class_name() const override { return "MyEMInvoker"; }
//     qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
//         const qorv_inference::em_invoker::EMRequestContent& content,
//         const qorv_core::Json& hyperparameters) override;
//   };
//
//   auto invoker = std::make_shared<MyEMInvoker>(em::BaseEMInvokerOptions{.model_id = id});
//   std::vector<qs::EMContent> texts = {"first", "second"};
//   std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/invoker_core/invoker_core.hpp"
#include "qorv_inference/invoker_core/option_holder.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_support::trace {
class Span;
}

// Named by reference only: a file that includes an embedding invoker header does not parse the
// error extractors and their strategies (include error_translator.hpp to call one).
namespace qorv_inference::exceptions {
class InvokerErrorTranslator;
}  // namespace qorv_inference::exceptions

namespace qorv_inference::em_invoker {

// The forms a setting is accepted in: the record itself, a mapping validated into it, and
// for the fuser also its type.
using invoker_core::ClientConfigArg;
using invoker_core::ContentPolicyArg;
using invoker_core::RetryConfigArg;
using TruncationConfigArg = std::variant<qorv_inference::schema::TruncationConfig, qorv_core::Json>;
using VectorFuserArg =
    std::variant<std::shared_ptr<vector_fuser::BaseVectorFuser>,
                 qorv_inference::schema::VectorFuserType, std::string, qorv_core::Json>;
// The members that hold them (see option_holder.hpp).
using TruncationConfigOption = invoker_core::OptionHolder<std::optional<TruncationConfigArg>>;
using VectorFuserOption = invoker_core::OptionHolder<std::optional<VectorFuserArg>>;

// The settings every embedding invoker's constructor takes after its own fields, declared
// once; a provider's options list them among its fields so each stays one flat aggregate
// (designated initializers cannot name a base's fields).
// An empty `default_hyperparameters` mapping counts as none.
#define QORV_EM_INVOKER_OPTIONS                                             \
  QORV_INVOKER_DEFAULT_HYPERPARAMETERS_OPTION                               \
  QORV_INVOKER_RETRY_CONFIG_OPTION                                          \
  /* None: texts are never truncated. */                                    \
  ::qorv_inference::em_invoker::TruncationConfigOption truncation_config{}; \
  /* None: tuples are left to the provider's own capability. */             \
  ::qorv_inference::em_invoker::VectorFuserOption vector_fuser{};           \
  QORV_INVOKER_CLIENT_CONFIG_OPTION                                         \
  QORV_INVOKER_CONTENT_POLICY_OPTION

// The constructor parameters of every embedding invoker.
struct BaseEMInvokerOptions {
  qorv_inference::schema::ModelId model_id{};
  QORV_EM_INVOKER_OPTIONS
};

// The base invoker's options taken out of a provider's options.
template <typename ProviderOptions>
BaseEMInvokerOptions base_em_invoker_options(qorv_inference::schema::ModelId model_id,
                                             ProviderOptions& o) {
  return invoker_core::base_options<BaseEMInvokerOptions>(std::move(model_id), o);
}

// One entry per content of a prepared input: the flat position of a plain content, or the
// flat positions of a tuple's members, in member order.
using FusionEntry = std::variant<std::size_t, std::vector<std::size_t>>;
using FusionBlueprint = std::vector<FusionEntry>;

// What the provider call receives: the prepared contents themselves (the base form) or the
// provider's own request items (a JSON list, one item per vector expected back).
using EMRequestContent =
    std::variant<std::vector<qorv_inference::schema::EMContent>, qorv_core::Json>;

// Provider invokers derive from it and fill `_invoke` (and the formatting hooks they need).
// Non-copyable; owned through std::shared_ptr. Used from one executor at a time; several
// invocations may run at once, sharing only the read-only configuration.
class BaseEMInvoker : public invoker_core::InvokerCore {
 public:
  using Options = BaseEMInvokerOptions;

  ~BaseEMInvoker() override;
  BaseEMInvoker(const BaseEMInvoker&) = delete;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = delete;

  // ---- identity: the core's, and the bare model name (empty without one) ----
  std::string model_name() const;

  // ---- public operations ----
  // One content gives one vector; a list gives one vector per content, in input order.
  // `hyperparameters`: none uses a copy of `default_hyperparameters` (never a merge).
  qorv_core::Task<qorv_inference::schema::Vector> invoke(
      qorv_inference::schema::EMContent content, std::optional<qorv_core::Json> hyperparameters,
      std::optional<qorv_core::Json> trace_attributes);
  qorv_core::Task<qorv_inference::schema::Vector> invoke(qorv_inference::schema::EMContent content);
  qorv_core::Task<qorv_inference::schema::Vector> invoke(
      qorv_inference::schema::EMContent content, std::optional<qorv_core::Json> hyperparameters);
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> invoke(
      std::vector<qorv_inference::schema::EMContent> content,
      std::optional<qorv_core::Json> hyperparameters,
      std::optional<qorv_core::Json> trace_attributes);
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> invoke(
      std::vector<qorv_inference::schema::EMContent> content);
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> invoke(
      std::vector<qorv_inference::schema::EMContent> content,
      std::optional<qorv_core::Json> hyperparameters);
  // release_resources (the core's): the persistent client's release when the invoker has
  // one, else nothing.

  // ---- settings (fixed at construction; the pipeline only reads them) ----
  qorv_core::Json default_hyperparameters = qorv_core::empty_json_object();
  std::optional<qorv_inference::schema::TruncationConfig> truncation_config{};
  std::shared_ptr<vector_fuser::BaseVectorFuser> vector_fuser{};
  std::optional<qorv_inference::schema::content_policy::ContentPolicy> content_policy{};
  // The last error translator of `retry_config()`.
  const exceptions::InvokerErrorTranslator& _translator() const { return _invoker_translator(); }

  // ---- class-level capabilities: a provider sets them in its constructor ----
  // Attachment types the provider embeds; empty: texts only.
  std::set<qorv_inference::schema::AttachmentType> _supported_attachments{};
  // Whether the provider embeds a tuple itself (no fuser needed).
  bool _mix_modalities = false;

  // ---- construction builders (a provider may replace one) ----
  virtual qorv_core::RetryConfig _build_retry_config(
      const std::optional<RetryConfigArg>& retry_config) const;
  virtual std::optional<qorv_inference::schema::TruncationConfig> _build_truncation_config(
      const std::optional<TruncationConfigArg>& truncation_config) const;
  virtual std::shared_ptr<vector_fuser::BaseVectorFuser> _build_vector_fuser(
      const std::optional<VectorFuserArg>& vector_fuser) const;
  virtual std::optional<qorv_inference::schema::content_policy::ContentPolicy>
  _build_content_policy(const std::optional<ContentPolicyArg>& content_policy) const;

  // ---- provider hooks ----
  // Awaited at the start of every invocation, before the hyperparameters are formatted: a
  // setting the provider must be asked for once (looked up lazily, never while
  // constructing). Its errors reach the caller as they are raised. The base does nothing.
  virtual qorv_core::Task<void> _prepare_invocation();
  // The hyperparameters in the provider's form; the base returns them unchanged.
  virtual qorv_core::Json _format_hyperparameters(qorv_core::Json hyperparameters,
                                                  bool is_list_input) const;
  // The prepared contents to the provider's request form; the base returns them unchanged.
  virtual EMRequestContent _format_content(
      std::vector<qorv_inference::schema::EMContent> content) const;
  // One provider call: one vector per item of `content`, in the same order. Runs once per
  // attempt of the retry, with the same arguments each time.
  virtual qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) = 0;

  // Dispatch for a provider's `_format_content`: URL attachment, other attachment, text.
  qorv_core::Json _parse_content(const qorv_inference::schema::EMContentPart& content) const;
  // Each base hook raises ValueError ("`URLAttachment` is not supported.", "`Attachment` is
  // not supported.", "Text is not supported.").
  virtual qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const;
  virtual qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const;
  virtual qorv_core::Json _parse_text(const std::string& content) const;

  // ---- input preparation (ValueError on the first fault, before any span) ----
  virtual void _validate_content(
      const std::vector<qorv_inference::schema::EMContent>& content) const;
  virtual void _validate_content_type(const qorv_inference::schema::EMContentPart& content) const;
  virtual std::vector<qorv_inference::schema::EMContent> _enforce_content_policy(
      std::vector<qorv_inference::schema::EMContent> content) const;
  // (flattened contents, blueprint); without a fuser the contents and an empty blueprint.
  virtual std::pair<std::vector<qorv_inference::schema::EMContent>, FusionBlueprint>
  _prepare_vector_fusion(std::vector<qorv_inference::schema::EMContent> content) const;
  virtual std::vector<qorv_inference::schema::EMContent> _truncate_input(
      std::vector<qorv_inference::schema::EMContent> content) const;
  // Cuts by Unicode code points, logging what it cut.
  virtual std::string _truncate_string(const std::string& text) const;

  // ---- the call ----
  // The client span, the retry around `_invoke`, the translated failure; checks that one
  // vector came back per item sent.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke_with_span(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters,
      const qorv_core::Json& trace_attributes);
  std::shared_ptr<qorv_support::trace::Span> _build_invoke_span(
      const qorv_core::Json& trace_attributes) const;
  // One vector per blueprint entry: tuples fused concurrently, plain entries by position.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _fuse_vectors(
      std::vector<qorv_inference::schema::Vector> vectors, FusionBlueprint blueprint) const;

 protected:
  // Keeps the options; runs nothing. The concrete class calls finish_construction().
  explicit BaseEMInvoker(Options options);
  // The construction steps in their order (they call virtual builders). Call once.
  void finish_construction();

 private:
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _run(
      std::vector<qorv_inference::schema::EMContent> content, bool is_list_input,
      std::optional<qorv_core::Json> hyperparameters,
      std::optional<qorv_core::Json> trace_attributes);

  Options options_;
};

}  // namespace qorv_inference::em_invoker
