// The part of an operations host that every provider's invoker serves alike: its model
// name, its client scope, its input preparation and message formatting, each forwarded to
// the invoker (which must outlive the host).
// A host derives from InvokerHostBase<its host interface, its invoker, its client block>
// and adds the provider's own services.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::lm_invoker::operations {

template <class Host, class Invoker, class ClientBlock>
class InvokerHostBase : public Host {
 public:
  explicit InvokerHostBase(Invoker& invoker) : invoker_(invoker) {}

  std::string model_name() const override { return invoker_.model_name().value_or(""); }

  qorv_core::Task<void> with_client(ClientBlock block) override {
    co_await invoker_.with_client(std::move(block));
  }

  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> process_input(
      const qorv_inference::schema::LMInput& input,
      const qorv_core::Json& hyperparameters) override {
    // No hyperparameters means the invoker's defaults, as for a direct invocation.
    std::optional<qorv_core::Json> config;
    if (!hyperparameters.is_null()) config = hyperparameters;
    return invoker_._process_input(input, config);
  }

  qorv_core::Json format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) override {
    return invoker_._format_messages(messages);
  }

 protected:
  Invoker& invoker_;
};

}  // namespace qorv_inference::lm_invoker::operations
