/*
 * Turns the constructor's arguments into checked slots and runs calls against them.
 * finish_construction resolves the slot contracts, the primary invokers and the fallbacks in that
 * order, then validates the invokers and gives a prompt builder to those without one. _invoke_lm
 * afterwards only reads these members, trying the slot's candidates in turn until one answers or
 * an error has to be raised. The free functions prepare arguments for the header's factories
 * before a component exists.
 */
#include "qorv_inference/component/lm_component.hpp"

#include <algorithm>
#include <exception>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/observability/tracing.hpp"

// The component headers' held members (the model id of both from-config options).
QORV_CORE_OPTION_HOLDER_INSTANTIATE(qorv_inference::utils::ModelIdArg)
QORV_CORE_OPTION_HOLDER_INSTANTIATE(
    std::optional<qorv_inference::schema::OrderedMap<qorv_inference::component::LMComponentSlot>>)

namespace qorv_inference::component {

namespace lm_component_detail {

namespace {

// Serves the free functions, which have no component and so no _logger of their own.
const qorv_core::Logger& module_logger() {
  static const qorv_core::Logger logger =
      qorv_core::LoggerManager().get_logger("qorv_inference.component.lm_component");
  return logger;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// ['a', 'b']: sorted, each quoted.
std::string name_list(std::vector<std::string> names) {
  // The names were taken by value, so sorting leaves the caller's order alone, and messages do not
  // depend on the order in which slots were declared. An empty list gives [].
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += lm_component_detail::quoted(names[i]);
  }
  return out + "]";
}

// The invoker must not be null; callers check that first.
std::string model_text(const LMInvokerPtr& invoker) {
  return lm_component_detail::quoted(invoker->_model_id.to_log_string());
}

}  // namespace

LMInvokerPtr invoker_from_config(const LMComponentAttributes& attributes,
                                 const LMFromConfigOptions& options) {
  LMInvokerPtr invoker =
      lm_invoker::build_lm_invoker(options.model_id, options.credentials, options.config);
  // One template is enough, as the class default fills in the other: for GenericLMComponent, a
  // system template alone is paired with the user template "{query}". With neither, no builder is
  // attached here, and _validate_invoker later builds one from the slot's defaults if the invoker
  // still lacks it.
  if (options.system_template || options.user_template) {
    lm_invoker::operations::prompt_operations::PromptBuildOptions build;
    build.system_template = options.system_template.value_or(attributes.default_system_template);
    build.user_template = options.user_template.value_or(attributes.default_user_template);
    build.prompt_builder_kwargs = options.prompt_builder_kwargs.value_or(qorv_core::Kwargs{});
    // Keyword arguments for the builder make sense only with a template to build from, hence the
    // error in the other branch; an empty set of them is treated as not given.
    invoker->prompt().build(std::move(build));
  } else if (options.prompt_builder_kwargs && !options.prompt_builder_kwargs->empty()) {
    throw qorv_core::ValueError(lm_component_detail::model_text(invoker) +
                                ": Either system_template or user_template must be provided "
                                "when prompt_builder_kwargs is provided.");
  }
  return invoker;
}

// Converts the older processor-style arguments into the primary invoker and fallbacks that the
// constructors take. The warning is logged before anything is built, and a missing fallback list
// counts as an empty one.
request_processor::LMInvokerCascade cascade_of(
    std::string_view deprecated_name, std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
    LMInvokerPtr lm_invoker,
    std::optional<std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>>
        fallback_lmrp) {
  module_logger().warning("%s is deprecated and will be removed in v0.8.", deprecated_name);
  request_processor::FallbackLMRequestProcessor processor(
      std::move(prompt_builder), std::move(lm_invoker), fallback_lmrp.value_or(
          std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>{}));
  return processor.to_lm_invoker_cascade();
}

std::optional<LMFallbackArg> fallbacks_of(std::optional<std::vector<LMInvokerPtr>> fallback_lms) {
  // Absence is kept apart from an empty list. A list is filed under "default", which a component
  // without a slot of that name rejects as unknown, while nullopt suits any set of slots.
  if (!fallback_lms) return std::nullopt;
  return LMFallbackArg(std::move(*fallback_lms));
}

}  // namespace lm_component_detail


LMComponentSlot LMComponentSlot::model_validate(const qorv_core::Json& mapping) {
  schema::detail::require_mapping("LMComponentSlot", mapping);
  schema::detail::forbid_extra_fields("LMComponentSlot", mapping,
                                      {"prompt_vars", "default_system_template",
                                       "default_user_template"});
  LMComponentSlot slot;
  // A missing field leaves the set empty, but a null one is rejected because it is not an array.
  // Repeated names collapse: ["query", "query"] yields one variable.
  if (const auto it = mapping.find("prompt_vars"); it != mapping.end()) {
    if (!it->is_array()) {
      schema::detail::throw_field_error("LMComponentSlot", "prompt_vars",
                                        "Input should be a valid set");
    }
    for (const auto& name : *it) {
      if (!name.is_string()) {
        schema::detail::throw_field_error("LMComponentSlot", "prompt_vars",
                                          "Input should be a valid string");
      }
      slot.prompt_vars.insert(name.get<std::string>());
    }
  }
  schema::detail::read_text("LMComponentSlot", mapping, "default_system_template",
                            slot.default_system_template);
  schema::detail::read_text("LMComponentSlot", mapping, "default_user_template",
                            slot.default_user_template);
  return slot;
}

// The base class asks for no prompt variables and has no default templates, so an invoker without
// a prompt builder is refused by _validate_invoker.
const LMComponentAttributes& LMComponent::class_attributes() {
  static const LMComponentAttributes attributes{};
  return attributes;
}

// Defined only here. A shared_ptr member allows this, since its deleter is fixed where the object
// is made and other units can destroy the component without the full type.
struct LMComponent::Pending {
  LMInvokerArg lm_invoker;
  std::optional<LMFallbackArg> fallback_lms;
};

LMComponent::LMComponent(LMInvokerArg lm_invoker)
    : LMComponent(class_attributes(), std::move(lm_invoker), std::nullopt) {}

LMComponent::LMComponent(LMInvokerArg lm_invoker, std::optional<LMFallbackArg> fallback_lms)
    : LMComponent(class_attributes(), std::move(lm_invoker), std::move(fallback_lms)) {}

// The attributes are copied, so the caller's record need not outlive the component. Virtual calls
// made while this constructor runs reach LMComponent's own hooks, not a subclass's overrides,
// which is why finishing can be put off.
LMComponent::LMComponent(const LMComponentAttributes& attributes, LMInvokerArg lm_invoker,
                         std::optional<LMFallbackArg> fallback_lms, bool finish)
    : Component(attributes.class_name),
      attributes_(attributes),
      pending_(std::make_shared<Pending>(Pending{std::move(lm_invoker), std::move(fallback_lms)})) {
  if (finish) finish_construction();
}

void LMComponent::finish_construction() {
  // The slot specs and valid names come first because the resolvers below check against them.
  slot_specs_ = _resolve_slot_specs();
  valid_slots_.clear();
  for (const auto& [name, spec] : slot_specs_) valid_slots_.insert(name);
  // The stored arguments are moved out and the holder dropped, so this method may run only once
  // per object; pending_ is dereferenced without a check.
  Pending pending = std::move(*pending_);
  pending_.reset();
  lm_invokers_slot_ = _resolve_lm_invokers(std::move(pending.lm_invoker));
  fallback_lms_slot_ = _resolve_fallback_lms(std::move(pending.fallback_lms));
  // Primaries are validated before fallbacks. If one invoker without a builder is a fallback in
  // two slots, the first slot visited builds its prompt, and the second only checks that its own
  // variables are present in it.
  for (const auto& [slot, invoker] : lm_invokers_slot_) _validate_invoker(invoker, slot);
  for (const auto& [slot, fallbacks] : fallback_lms_slot_) {
    for (const auto& invoker : fallbacks) _validate_invoker(invoker, slot);
  }
}

schema::OrderedMap<LMComponentSlot> LMComponent::_resolve_slot_specs() const {
  if (!attributes_.lm_slots) {
    LMComponentSlot slot;
    slot.prompt_vars = attributes_.prompt_vars;
    slot.default_system_template = attributes_.default_system_template;
    slot.default_user_template = attributes_.default_user_template;
    return {{std::string(DEFAULT_SLOT), std::move(slot)}};
  }
  // An empty mapping is an error, unlike an unset one, which stands for the single default slot.
  if (attributes_.lm_slots->empty()) throw qorv_core::ValueError("'lm_slots' must not be empty.");
  return *attributes_.lm_slots;
}

LMInvokerMap LMComponent::_resolve_lm_invokers(LMInvokerArg lm_invoker) const {
  LMInvokerMap invokers;
  // A bare invoker is filed under "default". Given to a component with the slots "plan" and
  // "answer", it fails with unknown slots ['default'] before missing slots are looked at.
  if (auto* map = std::get_if<LMInvokerMap>(&lm_invoker)) {
    invokers = std::move(*map);
  } else {
    invokers.set(std::string(DEFAULT_SLOT), std::get<LMInvokerPtr>(std::move(lm_invoker)));
  }
  std::vector<std::string> unknown;
  for (const auto& [slot, invoker] : invokers) {
    if (!valid_slots_.contains(slot)) unknown.push_back(slot);
  }
  if (!unknown.empty()) {
    throw qorv_core::ValueError("LM invoker contains unknown slots: " + lm_component_detail::name_list(unknown) + ".");
  }
  // Once both checks pass, the invokers cover exactly the valid slots, which _invoke_lm relies on
  // when it looks up a primary without testing for it. Names are collected before throwing, so one
  // message lists them together.
  std::vector<std::string> missing;
  for (const auto& slot : valid_slots_) {
    if (!invokers.contains(slot)) missing.push_back(slot);
  }
  if (!missing.empty()) {
    throw qorv_core::ValueError("Missing LM invoker for required slots: " + lm_component_detail::name_list(missing) +
                                ".");
  }
  // These invokers will get a builder from their slot's contract in _validate_invoker. One object
  // in two such slots would keep the first slot's templates for both, so sharing is refused;
  // invokers that already have a builder may be shared.
  std::vector<const lm_invoker::BaseLMInvoker*> promptless;
  for (const auto& [slot, invoker] : invokers) {
    if (!invoker) throw qorv_core::ValueError("LM invoker for slot " + lm_component_detail::quoted(slot) + " is None.");
    if (!invoker->prompt().prompt_builder) promptless.push_back(invoker.get());
  }
  // Compares counts after removing repeated pointers: [A, B, A] shrinks from 3 to 2 and is
  // refused, while [A, B] stays at 2 and passes.
  std::vector<const lm_invoker::BaseLMInvoker*> distinct = promptless;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() < promptless.size()) {
    throw qorv_core::ValueError(
        "The same invoker object cannot be shared across slots that require default prompt "
        "building. Please pass a separate invoker instance per slot.");
  }
  return invokers;
}

LMFallbackMap LMComponent::_resolve_fallback_lms(std::optional<LMFallbackArg> fallback_lms) const {
  LMFallbackMap fallbacks;
  // Unlike primaries, fallbacks may be left out for some slots; only unknown slot names are
  // refused. Null entries in the lists are found later by _validate_invoker.
  if (fallback_lms) {
    if (auto* map = std::get_if<LMFallbackMap>(&*fallback_lms)) {
      fallbacks = std::move(*map);
    } else {
      fallbacks.set(std::string(DEFAULT_SLOT),
                    std::get<std::vector<LMInvokerPtr>>(std::move(*fallback_lms)));
    }
    std::vector<std::string> unknown;
    for (const auto& [slot, list] : fallbacks) {
      if (!valid_slots_.contains(slot)) unknown.push_back(slot);
    }
    if (!unknown.empty()) {
      throw qorv_core::ValueError("Fallback invoker contains unknown slots: " + lm_component_detail::name_list(unknown) +
                                  ".");
    }
  }
  // Slots without fallbacks get an empty list, so _invoke_lm can look up any valid slot with at().
  for (const auto& [slot, spec] : slot_specs_) {
    if (!fallbacks.contains(slot)) fallbacks.set(slot, {});
  }
  return fallbacks;
}

void LMComponent::_validate_invoker(const LMInvokerPtr& invoker, std::string_view slot) const {
  // The message speaks of fallbacks because _resolve_lm_invokers has already refused null
  // primaries.
  if (!invoker) {
    throw qorv_core::ValueError("Fallback invoker for slot " + lm_component_detail::quoted(slot) + " is None.");
  }
  const LMComponentSlot& contract = slot_specs_.at(slot);
  // Must stay a reference: the builder has to be attached to the invoker's own prompt operations,
  // and the check further down reads it back from there.
  auto& prompt = invoker->prompt();
  if (!prompt.prompt_builder) {
    // One non-empty default template is enough to build a prompt; only when both are empty is
    // there nothing to build from.
    if (contract.default_system_template.empty() && contract.default_user_template.empty()) {
      throw qorv_core::ValueError(lm_component_detail::model_text(invoker) + " requires a prompt builder.");
    }
    lm_invoker::operations::prompt_operations::PromptBuildOptions build;
    build.system_template = contract.default_system_template;
    build.user_template = contract.default_user_template;
    prompt.build(std::move(build));
  }
  // Applies to builders the caller attached as well as to one just built. A contract of "query"
  // and "tone" against the template "{query}" fails with ['tone']; extra variables in the template
  // are not reported here.
  std::vector<std::string> missing;
  for (const auto& name : contract.prompt_vars) {
    if (!prompt.prompt_builder->prompt_key_set.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw qorv_core::ValueError(lm_component_detail::model_text(invoker) + " prompt builder missing prompt vars: " +
                                lm_component_detail::name_list(missing) + ".");
  }
}

// The result is returned by value, but it points to the same invokers the component uses, so
// changing one of them affects later calls.
LMInvokerArg LMComponent::lm_invoker() const {
  if (!attributes_.lm_slots) return lm_invokers_slot_.at(DEFAULT_SLOT);
  return lm_invokers_slot_;
}

LMFallbackArg LMComponent::fallback_lms() const {
  if (!attributes_.lm_slots) return fallback_lms_slot_.at(DEFAULT_SLOT);
  return fallback_lms_slot_;
}

std::string LMComponent::_get_trace_component_name() const { return attributes_.class_name; }

qorv_core::Task<schema::LMOutput> LMComponent::_invoke_lm(qorv_core::Json prompt_kwargs,
                                                          LMInvokeOptions options) {
  const std::string slot = options.slot;
  if (!valid_slots_.contains(slot)) {
    std::vector<std::string> known(valid_slots_.begin(), valid_slots_.end());
    throw qorv_core::ValueError("Unknown slot " + lm_component_detail::quoted(slot) + ". Known slots are: " +
                                lm_component_detail::name_list(known) + ".");
  }
  // Null or other non-object attributes are replaced by an empty object, so the component name can
  // be stored by key.
  qorv_core::Json attributes = options.trace_attributes.is_object() && !options.trace_attributes.empty()
                                   ? options.trace_attributes
                                   : qorv_core::Json::object();
  // Written after the caller's attributes are taken over, so it replaces a component name given
  // among them.
  attributes[std::string(observability::SpanAttribute::COMPONENT_NAME)] =
      _get_trace_component_name();

  // The pointers are copied into the coroutine, which keeps the invokers alive while it is
  // suspended. Primary P with fallbacks A and B gives the order P, A, B.
  std::vector<LMInvokerPtr> candidates{lm_invokers_slot_.at(slot)};
  for (const auto& fallback : fallback_lms_slot_.at(slot)) candidates.push_back(fallback);

  std::exception_ptr last_failure;
  for (const auto& candidate : candidates) {
    // Built afresh for each candidate because it is moved into the call. For the same reason
    // prompt_kwargs and the caller's options are copied and not moved: the next candidate needs
    // them unchanged.
    lm_invoker::operations::prompt_operations::PromptInvokeOptions invoke;
    invoke.history = options.history;
    invoke.extra_contents = options.extra_contents;
    invoke.hyperparameters = options.hyperparameters;
    // A new counter per attempt, shared with the wrapping emitter, so that after a failure it
    // tells whether this candidate had already delivered events.
    auto delivered = std::make_shared<std::size_t>(0);
    invoke.event_emitter = qorv_core::counting_emitter(options.event_emitter, delivered);
    invoke.max_calls = options.max_calls;
    invoke.trace_attributes = attributes;
    invoke.trace_config = options.trace_config;
    std::exception_ptr failure;
    std::string failure_name;
    try {
      // The await must stay inside the try, since a failure surfaces when the task is awaited.
      // Errors of other types than the two caught here leave at once, without trying a fallback.
      co_return co_await candidate->prompt().invoke(prompt_kwargs, std::move(invoke));
    } catch (const exceptions::BaseInvokerError& error) {
      // The exception and its name are saved because the error reference ends with the handler,
      // while the decision to rethrow or go on is made after it.
      failure = std::current_exception();
      failure_name = error.class_name();
    } catch (const qorv_core::TimeoutError& error) {
      failure = std::current_exception();
      failure_name = error.class_name();
    }
    // An answer the handlers have begun to see is not followed by another one.
    if (*delivered > 0) std::rethrow_exception(failure);
    _logger.warning("Invoker %s failed for slot %s with %s. Falling back to next invoker.",
                    lm_component_detail::model_text(candidate), lm_component_detail::quoted(slot), failure_name);
    last_failure = failure;
  }
  // Rethrowing the saved pointer keeps the concrete type, so the caller can still tell a time-out
  // from an invoker error.
  if (last_failure) std::rethrow_exception(last_failure);
  exceptions::InvokerErrorArgs args;
  args.message = "All invokers failed for slot " + lm_component_detail::quoted(slot) + " with no exception captured.";
  throw exceptions::InvokerRuntimeError(std::move(args));
}

std::optional<qorv_core::Json> LMComponent::_parse_structured_output(
    const schema::LMOutput& lm_output) const {
  const std::optional<schema::StructuredOutput> structured = lm_output.structured_output();
  // This text stays in the warning when there is no structured output or the record pointer is
  // null.
  std::string printed = "None";
  if (structured) {
    if (const auto* mapping = std::get_if<qorv_core::Json>(&*structured)) {
      return std::optional<qorv_core::Json>(*mapping);
    }
    const auto& record = std::get<schema::StructuredRecordPtr>(*structured);
    if (record) {
      // A caller's record may fail to convert: that is reported, never raised.
      try {
        qorv_core::Json fields = record->to_json();
        // A record that converts to something other than an object, such as an array, is not
        // returned but goes on to be printed in the warning.
        if (fields.is_object()) return std::optional<qorv_core::Json>(std::move(fields));
      } catch (const std::exception&) {
      }
      try {
        // The printed form may fail as well; the warning then shows the type name followed by
        // "(...)".
        printed = record->repr();
      } catch (const std::exception&) {
        printed = record->type_name() + "(...)";
      }
    }
  }
  _logger.warning("Failed to parse structured output: %s", printed);
  return std::nullopt;
}

// Out of line: inline, each built and destroyed LMInvokeOptions (its message lists) in every
// including unit.
qorv_core::Task<schema::LMOutput> LMComponent::_invoke_lm() {
  return _invoke_lm(qorv_core::empty_json_object(), LMInvokeOptions{});
}

// Uses the default settings, that is the slot "default" and max_calls 1. A component whose
// declared slots do not include "default" gets the unknown-slot error, so its callers must name a
// slot through the full overload.
qorv_core::Task<schema::LMOutput> LMComponent::_invoke_lm(qorv_core::Json prompt_kwargs) {
  return _invoke_lm(std::move(prompt_kwargs), LMInvokeOptions{});
}

}  // namespace qorv_inference::component
