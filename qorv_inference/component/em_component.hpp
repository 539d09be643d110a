// EMComponent: a component that owns one embedding invoker, reports its own name in the
// trace of every embedding call it makes, and scores candidates against a reference vector.
//
//   namespace qc = qorv_inference::component;
//   std::shared_ptr<qc::EMComponent> component = qc::EMComponent::from_config<qc::EMComponent>(
//       {.model_id = std::string("openai/text-embedding-3-small")});
//   std::vector<qorv_inference::schema::EMContent> texts = {"cat", "dog"};
//   std::vector<qorv_inference::schema::Vector> vectors =
//       co_await component->_invoke_em(std::move(texts));
//   std::vector<double> scores = component->_calculate_similarities(vectors[0], vectors);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/component.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/component/dm_component.hpp"
#include "qorv_inference/em_invoker/build_em_invoker.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"

namespace qorv_inference::component {

class EMComponent : public qorv_core::Component {
 public:
  // Stores the invoker; validates and opens nothing. Out of line, as DMComponent's.
  explicit EMComponent(std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker);

  // Builds the invoker with build_em_invoker, then constructs C with it and `further`.
  template <typename C = EMComponent, typename... Further>
  static std::shared_ptr<C> from_config(InvokerFromConfigOptions options, Further&&... further) {
    auto invoker =
        em_invoker::build_em_invoker(options.model_id, options.credentials, options.config);
    return std::make_shared<C>(std::move(invoker), std::forward<Further>(further)...);
  }

  // One content gives one vector, a list one vector per content; the invoker's errors
  // reach the caller unchanged.
  qorv_core::Task<schema::Vector> _invoke_em(schema::EMContent content,
                                             std::optional<qorv_core::Json> hyperparameters,
                                             std::optional<qorv_core::Json> trace_attributes);
  qorv_core::Task<schema::Vector> _invoke_em(schema::EMContent content);
  qorv_core::Task<schema::Vector> _invoke_em(schema::EMContent content,
                                             std::optional<qorv_core::Json> hyperparameters);
  qorv_core::Task<std::vector<schema::Vector>> _invoke_em(
      std::vector<schema::EMContent> content, std::optional<qorv_core::Json> hyperparameters,
      std::optional<qorv_core::Json> trace_attributes);
  qorv_core::Task<std::vector<schema::Vector>> _invoke_em(std::vector<schema::EMContent> content);
  qorv_core::Task<std::vector<schema::Vector>> _invoke_em(
      std::vector<schema::EMContent> content, std::optional<qorv_core::Json> hyperparameters);
  // One cosine similarity per candidate, in candidate order; none for no candidates.
  std::vector<double> _calculate_similarities(const schema::Vector& reference_vector,
                                              const std::vector<schema::Vector>& candidate_vectors) const;
  // The concrete class's name.
  virtual std::string _get_trace_component_name() const { return class_name_; }

  std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker;

 protected:
  // A subclass passes its class name.
  EMComponent(std::string class_name, std::shared_ptr<em_invoker::BaseEMInvoker> invoker);

 private:
  std::string class_name_;
};

}  // namespace qorv_inference::component
