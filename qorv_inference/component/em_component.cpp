/*
 * Turns content into vectors through the embedding invoker the component holds, and scores vectors
 * by cosine similarity. Single items and lists each have a full _invoke_em overload that adds the
 * component name to the trace attributes and awaits the invoker. The shorter overloads pass
 * nullopt for what they lack and end in the full one of the same kind.
 */
#include "qorv_inference/component/em_component.hpp"

#include "qorv_core/similarity.hpp"

namespace qorv_inference::component {

qorv_core::Task<schema::Vector> EMComponent::_invoke_em(
    schema::EMContent content, std::optional<qorv_core::Json> hyperparameters,
    std::optional<qorv_core::Json> trace_attributes) {
  qorv_core::Json attributes =
      component_detail::with_component_name(trace_attributes, _get_trace_component_name());
  // The parameters are taken by value and so live in the coroutine frame: the caller's own
  // arguments may go away while the call is suspended.
  co_return co_await em_invoker->invoke(std::move(content), std::move(hyperparameters),
                                        std::move(attributes));
}

// The argument's type picks this overload, so a vector holding one item still gives a vector of
// results, not a bare Vector.
qorv_core::Task<std::vector<schema::Vector>> EMComponent::_invoke_em(
    std::vector<schema::EMContent> content, std::optional<qorv_core::Json> hyperparameters,
    std::optional<qorv_core::Json> trace_attributes) {
  qorv_core::Json attributes =
      component_detail::with_component_name(trace_attributes, _get_trace_component_name());
  co_return co_await em_invoker->invoke(std::move(content), std::move(hyperparameters),
                                        std::move(attributes));
}

std::vector<double> EMComponent::_calculate_similarities(
    const schema::Vector& reference_vector,
    const std::vector<schema::Vector>& candidate_vectors) const {
  // Without candidates the result is empty and the reference vector is never looked at.
  if (candidate_vectors.empty()) return {};
  return qorv_core::cosine(reference_vector, candidate_vectors);
}

// Out of line: inline, each moves its content into the full overload, which built the
// content variant's move constructor in every including unit.
qorv_core::Task<schema::Vector> EMComponent::_invoke_em(schema::EMContent content) {
  // Not a coroutine itself: it hands back the full overload's task, so no second coroutine wraps
  // the call.
  return _invoke_em(std::move(content), std::nullopt, std::nullopt);
}

qorv_core::Task<schema::Vector> EMComponent::_invoke_em(
    schema::EMContent content, std::optional<qorv_core::Json> hyperparameters) {
  return _invoke_em(std::move(content), std::move(hyperparameters), std::nullopt);
}

qorv_core::Task<std::vector<schema::Vector>> EMComponent::_invoke_em(
    std::vector<schema::EMContent> content) {
  return _invoke_em(std::move(content), std::nullopt, std::nullopt);
}

qorv_core::Task<std::vector<schema::Vector>> EMComponent::_invoke_em(
    std::vector<schema::EMContent> content, std::optional<qorv_core::Json> hyperparameters) {
  return _invoke_em(std::move(content), std::move(hyperparameters), std::nullopt);
}

EMComponent::EMComponent(std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker)
    : EMComponent("EMComponent", std::move(em_invoker)) {}

// class_name is read twice, and this order is safe because the base copies it before the last
// member moves from it.
EMComponent::EMComponent(std::string class_name, std::shared_ptr<em_invoker::BaseEMInvoker> invoker)
    : Component(class_name), em_invoker(std::move(invoker)), class_name_(std::move(class_name)) {}

}  // namespace qorv_inference::component
