// LMComponent: named slots, each a primary language-model invoker with ordered fallbacks,
// invoked through the invokers' prompt builders; the base of the LM components.
//
//   #include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
//   namespace qc = qorv_inference::component;
//   std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker> primary = make_invoker();
//   primary->prompt().build({.user_template = "{query}"});
//   qc::LMComponent component(primary);
//   qorv_core::Json values{{"query", "Hello"}};
//   qorv_inference::schema::LMOutput out = co_await component._invoke_lm(std::move(values));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/component.hpp"
#include "qorv_core/dependent_type.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"
#include "qorv_inference/schema/_record.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::component {

// The implicit slot of a single-slot component.
inline constexpr std::string_view DEFAULT_SLOT = "default";

// The prompt contract of one slot.
struct LMComponentSlot {
  std::set<std::string> prompt_vars{};
  std::string default_system_template{};
  std::string default_user_template{};

  // Strict: a field outside the three is a ValueError naming it; a wrong kind a ValueError.
  static LMComponentSlot model_validate(const qorv_core::Json& mapping);
};

using LMInvokerPtr = std::shared_ptr<lm_invoker::BaseLMInvoker>;
using LMInvokerMap = schema::OrderedMap<LMInvokerPtr>;
using LMFallbackMap = schema::OrderedMap<std::vector<LMInvokerPtr>>;
// One invoker (for DEFAULT_SLOT) or one per slot.
using LMInvokerArg = std::variant<LMInvokerPtr, LMInvokerMap>;
// A fallback list (for DEFAULT_SLOT) or one list per slot.
using LMFallbackArg = std::variant<std::vector<LMInvokerPtr>, LMFallbackMap>;

// What a component class declares: its name (reported in traces, naming its logger) and
// either the default slot's contract or explicit named slots.
struct LMComponentAttributes {
  std::string class_name = "LMComponent";
  std::set<std::string> prompt_vars{};
  std::string default_system_template{};
  std::string default_user_template{};
  // When set, the three fields above define no slot. Held, as is the from-config options'
  // model id: a unit declaring a component does not build the map's optional or the variant.
  qorv_core::OptionHolder<std::optional<schema::OrderedMap<LMComponentSlot>>> lm_slots{};
};

// The settings of one `_invoke_lm` call; the prompt variables are its first argument.
struct LMInvokeOptions {
  std::vector<schema::Message> history{};
  std::vector<schema::MessageContent> extra_contents{};
  qorv_core::Json hyperparameters = qorv_core::null_json();
  std::shared_ptr<const qorv_core::EventEmitter> event_emitter{};
  std::int64_t max_calls = 1;
  std::string slot = std::string(DEFAULT_SLOT);
  qorv_core::Json trace_attributes = qorv_core::null_json();
  // The prompt operations' trace-content configuration.
  qorv_core::Json trace_config = qorv_core::null_json();
};

struct LMFromConfigOptions {
  qorv_core::OptionHolder<utils::ModelIdArg> model_id{};
  qorv_core::Value credentials{};
  std::optional<qorv_core::Kwargs> config{};
  std::optional<std::string> system_template{};
  std::optional<std::string> user_template{};
  std::optional<qorv_core::Kwargs> prompt_builder_kwargs{};
  std::optional<std::vector<LMInvokerPtr>> fallback_lms{};
};

namespace lm_component_detail {
// The factories below pass their values through C: a non-dependent expression in a template is
// resolved where it is defined, building the variants and their optional in every unit.
template <typename C, typename T>
qorv_core::dependent_t<C, T>&& dependent_move(T& value) noexcept {
  return static_cast<qorv_core::dependent_t<C, T>&&>(value);
}
// The fallbacks of from_config, out of line: in the template the assignment is not dependent,
// so every including unit built the variant's assignment.
std::optional<LMFallbackArg> fallbacks_of(std::optional<std::vector<LMInvokerPtr>> fallback_lms);
// The invoker of `from_config` with its prompt builder, before any construction.
LMInvokerPtr invoker_from_config(const LMComponentAttributes& attributes,
                                 const LMFromConfigOptions& options);
request_processor::LMInvokerCascade cascade_of(
    std::string_view deprecated_name, std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
    LMInvokerPtr lm_invoker,
    std::optional<std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>>
        fallback_lmrp);
}  // namespace lm_component_detail

// Invokers are held, never copied: a prompt builder attached here is seen by every other
// holder of that invoker. Invocations may run at once; nothing in the component changes.
class LMComponent : public qorv_core::Component {
 public:
  static const LMComponentAttributes& class_attributes();

  // ValueError as the checks below find them, first one first; nothing is undone (a prompt
  // builder attached to an earlier invoker stays).
  // Overloads, not a default argument: that built the fallbacks' destructor in every unit.
  explicit LMComponent(LMInvokerArg lm_invoker);
  explicit LMComponent(LMInvokerArg lm_invoker, std::optional<LMFallbackArg> fallback_lms);

  // The default slot's invoker or list when the class declares no slots, else the mappings.
  LMInvokerArg lm_invoker() const;
  LMFallbackArg fallback_lms() const;

  // Builds the invoker with build_lm_invoker, attaches the given templates (completed by the
  // class's defaults), then constructs C with it and `further` constructor arguments.
  // ValueError "'<model>': Either system_template or user_template must be provided when
  // prompt_builder_kwargs is provided." after the invoker was built.
  template <typename C = LMComponent, typename... Further>
  static std::shared_ptr<C> from_config(LMFromConfigOptions options, Further&&... further) {
    LMInvokerPtr invoker = lm_component_detail::invoker_from_config(C::class_attributes(), options);
    return std::make_shared<C>(qorv_core::dependent_t<C, LMInvokerArg>(std::move(invoker)),
                               lm_component_detail::fallbacks_of(
                                   lm_component_detail::dependent_move<C>(options.fallback_lms)),
                               std::forward<Further>(further)...);
  }
  // Deprecated: logs "from_lm_components is deprecated and will be removed in v0.8." first.
  template <typename C = LMComponent, typename... Further>
  static std::shared_ptr<C> from_lm_components(
      std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, LMInvokerPtr lm_invoker,
      std::optional<std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>>
          fallback_lmrp = std::nullopt,
      Further&&... further) {
    auto cascade = lm_component_detail::cascade_of("from_lm_components", std::move(prompt_builder),
                                                   std::move(lm_invoker), std::move(fallback_lmrp));
    return std::make_shared<C>(
        qorv_core::dependent_t<C, LMInvokerArg>(std::move(cascade.lm_invoker)),
        qorv_core::dependent_t<C, std::optional<LMFallbackArg>>(std::move(cascade.fallback_lms)),
        std::forward<Further>(further)...);
  }
  // Deprecated; only the processor's prompt builder and invoker are used.
  template <typename C = LMComponent, typename... Further>
  static std::shared_ptr<C> from_lm_request_processor(
      const request_processor::LMRequestProcessor& lm_request_processor,
      std::optional<std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>>
          fallback_lmrp = std::nullopt,
      Further&&... further) {
    auto cascade = lm_component_detail::cascade_of(
        "from_lm_request_processor", lm_request_processor.prompt_builder,
        lm_request_processor.lm_invoker, std::move(fallback_lmrp));
    return std::make_shared<C>(
        qorv_core::dependent_t<C, LMInvokerArg>(std::move(cascade.lm_invoker)),
        qorv_core::dependent_t<C, std::optional<LMFallbackArg>>(std::move(cascade.fallback_lms)),
        std::forward<Further>(further)...);
  }

  // The slot's primary, then its fallbacks in order, through their prompt operations; moves
  // on only on an invoker error or a time-out (one warning per failed candidate) and raises
  // the last candidate's error when all failed. ValueError for an undeclared slot.
  qorv_core::Task<schema::LMOutput> _invoke_lm(qorv_core::Json prompt_kwargs,
                                               LMInvokeOptions options);
  qorv_core::Task<schema::LMOutput> _invoke_lm();
  qorv_core::Task<schema::LMOutput> _invoke_lm(qorv_core::Json prompt_kwargs);
  // The concrete class's name.
  virtual std::string _get_trace_component_name() const;
  // The first structured output as a mapping (a record's fields); none, after a warning,
  // when there is none.
  virtual std::optional<qorv_core::Json> _parse_structured_output(
      const schema::LMOutput& lm_output) const;

  const LMComponentAttributes& attributes() const noexcept { return attributes_; }
  const schema::OrderedMap<LMComponentSlot>& _slot_specs() const noexcept { return slot_specs_; }
  const std::set<std::string>& _valid_slots() const noexcept { return valid_slots_; }
  const LMInvokerMap& _lm_invokers_slot() const noexcept { return lm_invokers_slot_; }
  const LMFallbackMap& _fallback_lms_slot() const noexcept { return fallback_lms_slot_; }

 protected:
  // A subclass passes its class attributes. With `finish` false it calls
  // finish_construction() itself, from its own constructor, so that its overrides of the
  // resolution hooks below take part.
  LMComponent(const LMComponentAttributes& attributes, LMInvokerArg lm_invoker,
              std::optional<LMFallbackArg> fallback_lms, bool finish = true);
  void finish_construction();

  virtual schema::OrderedMap<LMComponentSlot> _resolve_slot_specs() const;
  virtual LMInvokerMap _resolve_lm_invokers(LMInvokerArg lm_invoker) const;
  virtual LMFallbackMap _resolve_fallback_lms(std::optional<LMFallbackArg> fallback_lms) const;
  virtual void _validate_invoker(const LMInvokerPtr& invoker,
                                 std::string_view slot = DEFAULT_SLOT) const;

 private:
  // The constructor's arguments until finish_construction resolves them; behind a pointer, so
  // that including units do not build their optional variants.
  struct Pending;
  LMComponentAttributes attributes_;
  std::shared_ptr<Pending> pending_;
  schema::OrderedMap<LMComponentSlot> slot_specs_;
  std::set<std::string> valid_slots_;
  LMInvokerMap lm_invokers_slot_;
  LMFallbackMap fallback_lms_slot_;
};

}  // namespace qorv_inference::component
