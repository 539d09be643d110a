// Defines a mixin to initialize classes that use LMRequestProcessor by providing the
// components directly.
//
// UsesLM<Component>: a component that works through a request processor derives from it; its
// constructor takes the processor first, its own settings after it, and assigns the processor
// with set_lm_request_processor(), which keeps a copy bound to the component's class name.
//
//   namespace schema = qorv_inference::schema;
//   namespace rp = qorv_inference::request_processor;
//   class Summarizer : public rp::UsesLM<Summarizer> {
//    public:
//     explicit Summarizer(std::shared_ptr<rp::LMRequestProcessor> processor) {
//       set_lm_request_processor(processor);
//     }
//     std::string class_name() const { return "Summarizer"; }
//   };
//   std::shared_ptr<Summarizer> summarizer = Summarizer::from_lm_components(builder, invoker);
//   qorv_core::Json values{{"text", article}};
//   schema::LMOutput out = co_await summarizer->lm_request_processor()->process(std::move(values));
//   qorv_core::Json score = summarizer->_parse_structured_output(out, "score", 0);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::request_processor {

// Reading an attribute that was never set.
class AttributeError : public qorv_core::Exception {
 public:
  using Exception::Exception;
  std::string class_name() const override { return "AttributeError"; }
};

// What _parse_structured_output reads: an output, or a mapping (any other JSON value is
// refused with a warning).
using StructuredOutputSource = std::variant<schema::LMOutput, qorv_core::Json>;

namespace uses_lm_detail {
qorv_core::Logger module_logger();
std::shared_ptr<lm_invoker::BaseLMInvoker> build_structured_invoker(
    const utils::ModelIdArg& model_id, const schema::RecordType& response_schema);
// The three readers; `log` receives the warnings.
qorv_core::Json extract_from_dict(const qorv_core::Logger& log, const qorv_core::Json& data,
                                  std::string_view target_key,
                                  const qorv_core::Json& fallback_output);
std::string invalid_type_text(const qorv_core::Json& value);
std::string fallback_text(const qorv_core::Json& fallback_output);
// The first structured output of `lm_output`, read out of line (inline, every unit built its
// optional variant): true with a mapping in `value`, for the caller's own hook; else false with
// the record's attribute, or the fallback after a warning, in `value`.
bool read_structured_output(const qorv_core::Logger& log, const schema::LMOutput& lm_output,
                            std::string_view target_key, const qorv_core::Json& fallback_output,
                            qorv_core::Json& value);
}  // namespace uses_lm_detail

// Component: the deriving class, which offers `class_name()`; its `_logger()`, when it has
// one, receives the mixin's warnings.
template <typename Component>
class UsesLM {
 public:
  using Processors = std::vector<std::shared_ptr<LMRequestProcessor>>;

  virtual ~UsesLM() = default;

  // AttributeError before the first assignment.
  const std::shared_ptr<LMRequestProcessor>& lm_request_processor() const {
    if (!_lm_request_processor) {
      throw AttributeError("'" + _get_trace_component_name() +
                           "' object has no attribute '_lm_request_processor'");
    }
    return _lm_request_processor;
  }
  // Keeps a copy of `processor` bound to this component's name; `processor` is not changed.
  void set_lm_request_processor(const std::shared_ptr<LMRequestProcessor>& processor) {
    _lm_request_processor = processor->with_trace_component_name(_get_trace_component_name());
  }

  // A new component over a FallbackLMRequestProcessor of the builder, the invoker and the
  // fallbacks; `args` are the component's own constructor arguments.
  template <typename... Args>
  static std::shared_ptr<Component> from_lm_components(
      std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
      std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker, Processors fallback_lmrp = {},
      Args&&... args) {
    auto processor = std::make_shared<FallbackLMRequestProcessor>(
        std::move(prompt_builder), std::move(lm_invoker), std::move(fallback_lmrp));
    return std::make_shared<Component>(std::shared_ptr<LMRequestProcessor>(std::move(processor)),
                                       std::forward<Args>(args)...);
  }
  // Only the processor's prompt builder and invoker carry over (not its fallbacks or name).
  template <typename... Args>
  static std::shared_ptr<Component> from_lm_request_processor(
      const std::shared_ptr<LMRequestProcessor>& lm_request_processor,
      Processors fallback_lmrp = {}, Args&&... args) {
    auto builder = lm_request_processor->prompt_builder;
    auto invoker = lm_request_processor->lm_invoker;
    return Component::from_lm_components(std::move(builder), std::move(invoker),
                                         std::move(fallback_lmrp), std::forward<Args>(args)...);
  }
  // The prompt builder from the templates (its errors before any invoker is built), then an
  // invoker of `model_id` with `response_schema`, its credentials from the provider's
  // variable.
  template <typename... Args>
  static std::shared_ptr<Component> with_structured_output(
      const utils::ModelIdArg& model_id, const schema::RecordType& response_schema,
      std::string system_template = "", std::string user_template = "",
      Processors fallback_lmrp = {}, Args&&... args) {
    prompt_builder::PromptBuilderOptions templates;
    templates.system_template = std::move(system_template);
    templates.user_template = std::move(user_template);
    auto builder = std::make_shared<prompt_builder::PromptBuilder>(std::move(templates));
    auto invoker = uses_lm_detail::build_structured_invoker(model_id, response_schema);
    return Component::from_lm_components(std::move(builder), std::move(invoker),
                                         std::move(fallback_lmrp), std::forward<Args>(args)...);
  }

  // The component's class name, as its class_name() gives it.
  virtual std::string _get_trace_component_name() const {
    return static_cast<const Component&>(*this).class_name();
  }

  // The value under `target_key` of a mapping, or of an output's first structured output;
  // `fallback_output` with a warning when it is missing. Never raises for missing data.
  qorv_core::Json _parse_structured_output(const StructuredOutputSource& lm_output,
                                           std::string_view target_key,
                                           const qorv_core::Json& fallback_output = nullptr) const {
    // Through a dependent type: the variant's accessors are then built only where this is used.
    const auto& source =
        static_cast<const qorv_core::dependent_t<Component, StructuredOutputSource>&>(lm_output);
    if (const auto* data = std::get_if<qorv_core::Json>(&source)) {
      if (data->is_object()) return _extract_from_dict(*data, target_key, fallback_output);
      log().warning("Invalid LM output type: %s. Defaulting to %s.",
                    uses_lm_detail::invalid_type_text(*data),
                    uses_lm_detail::fallback_text(fallback_output));
      return static_cast<const qorv_core::dependent_t<Component, qorv_core::Json>&>(
          fallback_output);
    }
    return _extract_from_lm_output(std::get<schema::LMOutput>(source), target_key, fallback_output);
  }
  virtual qorv_core::Json _extract_from_dict(const qorv_core::Json& data,
                                             std::string_view target_key,
                                             const qorv_core::Json& fallback_output) const {
    return uses_lm_detail::extract_from_dict(log(), data, target_key, fallback_output);
  }
  // Only the first structured output is read; a record's fields are its attributes.
  virtual qorv_core::Json _extract_from_lm_output(const schema::LMOutput& lm_output,
                                                  std::string_view target_key,
                                                  const qorv_core::Json& fallback_output) const {
    qorv_core::dependent_t<Component, qorv_core::Json> value;
    if (uses_lm_detail::read_structured_output(log(), lm_output, target_key, fallback_output,
                                               value)) {
      return _extract_from_dict(value, target_key, fallback_output);
    }
    return value;
  }

 protected:
  UsesLM() = default;

 private:
  qorv_core::Logger log() const {
    const auto& self = static_cast<const Component&>(*this);
    if constexpr (requires { self._logger(); }) {
      return self._logger();
    } else {
      return uses_lm_detail::module_logger();
    }
  }

  std::shared_ptr<LMRequestProcessor> _lm_request_processor;
};

}  // namespace qorv_inference::request_processor
