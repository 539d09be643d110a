/*
 * Sends decision calls to the one invoker the component holds, naming the component in the trace
 * attributes. The shorter _invoke_dm overloads pass nullopt for what they lack, and the
 * four-argument one alone calls the invoker.
 */
#include "qorv_inference/component/dm_component.hpp"

#include "qorv_inference/observability/tracing.hpp"

namespace qorv_inference::component {

qorv_core::Json component_detail::with_component_name(
    const std::optional<qorv_core::Json>& trace_attributes, const std::string& name) {
  // Attributes that are not a JSON object, such as a list, are dropped for an empty object. An
  // existing component name is overwritten below.
  qorv_core::Json attributes = trace_attributes && trace_attributes->is_object()
                                   ? *trace_attributes
                                   : qorv_core::Json::object();
  attributes[std::string(observability::SpanAttribute::COMPONENT_NAME)] = name;
  return attributes;
}

qorv_core::Task<schema::DMOutput> DMComponent::_invoke_dm(
    schema::DMContent state, schema::OrderedMap<schema::DMQuestion> questions,
    std::optional<qorv_core::Json> hyperparameters, std::optional<qorv_core::Json> trace_attributes) {
  // A virtual call, so a subclass that overrides the name changes what the trace shows.
  qorv_core::Json attributes =
      component_detail::with_component_name(trace_attributes, _get_trace_component_name());
  co_return co_await dm_invoker->invoke(std::move(state), std::move(questions),
                                        std::move(hyperparameters), std::move(attributes));
}

// Out of line: inline, each moves its content into the full overload, which built the
// content variant's move constructor in every including unit.
qorv_core::Task<schema::DMOutput> DMComponent::_invoke_dm(
    schema::DMContent state, schema::OrderedMap<schema::DMQuestion> questions) {
  return _invoke_dm(std::move(state), std::move(questions), std::nullopt, std::nullopt);
}

qorv_core::Task<schema::DMOutput> DMComponent::_invoke_dm(
    schema::DMContent state, schema::OrderedMap<schema::DMQuestion> questions,
    std::optional<qorv_core::Json> hyperparameters) {
  return _invoke_dm(std::move(state), std::move(questions), std::move(hyperparameters),
                    std::nullopt);
}

// Fixes the name: a subclass built through this constructor is traced as "DMComponent" unless it
// overrides _get_trace_component_name().
DMComponent::DMComponent(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker)
    : DMComponent("DMComponent", std::move(dm_invoker)) {}

// The base is initialised before the members, so it copies class_name before class_name_ moves
// from it.
DMComponent::DMComponent(std::string class_name, std::shared_ptr<dm_invoker::BaseDMInvoker> invoker)
    : Component(class_name), dm_invoker(std::move(invoker)), class_name_(std::move(class_name)) {}

}  // namespace qorv_inference::component
