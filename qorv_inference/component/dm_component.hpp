// DMComponent [BETA]: a component that owns one decision-model invoker and reports its own
// name in the trace of every decision call it makes.
//
//   namespace qc = qorv_inference::component;
//   namespace qs = qorv_inference::schema;
//   std::shared_ptr<qc::DMComponent> component = qc::DMComponent::from_config<qc::DMComponent>(
//       {.model_id = std::string("perplexity/pplx-decider-v1-27b")});
//   qs::OrderedMap<qs::DMQuestion> questions = {{"urgent", qs::DMQuestion::noul("Urgent?")}};
//   qs::DMOutput out = co_await component->_invoke_dm(qs::DMContent("Server down"), questions);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qorv_core/component.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/dm_invoker/build_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/dm_invoker.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::component {

struct InvokerFromConfigOptions {
  qorv_core::OptionHolder<utils::ModelIdArg> model_id{};
  qorv_core::Value credentials{};
  std::optional<qorv_core::Kwargs> config{};
};

namespace component_detail {
// A copy of the caller's attributes (none: empty) with "qorv.component.name" set to `name`.
qorv_core::Json with_component_name(const std::optional<qorv_core::Json>& trace_attributes,
                                    const std::string& name);
}  // namespace component_detail

class DMComponent : public qorv_core::Component {
 public:
  // Stores the invoker; validates and opens nothing. The constructors are out of line: inline,
  // they defined the virtual destructor, and the members', in every including unit.
  explicit DMComponent(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker);

  // Builds the invoker with build_dm_invoker, then constructs C with it and `further`.
  template <typename C = DMComponent, typename... Further>
  static std::shared_ptr<C> from_config(InvokerFromConfigOptions options, Further&&... further) {
    auto invoker =
        dm_invoker::build_dm_invoker(options.model_id, options.credentials, options.config);
    return std::make_shared<C>(std::move(invoker), std::forward<Further>(further)...);
  }

  // The invoker's answer, unchanged; its errors reach the caller unchanged.
  qorv_core::Task<schema::DMOutput> _invoke_dm(schema::DMContent state,
                                               schema::OrderedMap<schema::DMQuestion> questions,
                                               std::optional<qorv_core::Json> hyperparameters,
                                               std::optional<qorv_core::Json> trace_attributes);
  qorv_core::Task<schema::DMOutput> _invoke_dm(schema::DMContent state,
                                               schema::OrderedMap<schema::DMQuestion> questions);
  qorv_core::Task<schema::DMOutput> _invoke_dm(schema::DMContent state,
                                               schema::OrderedMap<schema::DMQuestion> questions,
                                               std::optional<qorv_core::Json> hyperparameters);
  // The concrete class's name.
  virtual std::string _get_trace_component_name() const { return class_name_; }

  std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker;

 protected:
  // A subclass passes its class name.
  DMComponent(std::string class_name, std::shared_ptr<dm_invoker::BaseDMInvoker> invoker);

 private:
  std::string class_name_;
};

}  // namespace qorv_inference::component
