/*
 * Lets the batch and file operations work through a live Anthropic invoker by adapting it to their
 * host interface. The shared base supplies the rest of the interface, and only the mapping of a
 * finished message is written here.
 */
#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/invoker_host_base.hpp"

namespace qorv_inference::lm_invoker::operations {

namespace {

class AnthropicInvokerHost final
    : public InvokerHostBase<AnthropicOperationsHost, AnthropicLMInvoker, AnthropicClientBlock> {
 public:
  using InvokerHostBase::InvokerHostBase;

  // The mapping itself is synchronous; the coroutine form only satisfies the interface.
  qorv_core::Task<qorv_inference::schema::LMOutput> process_standard_output(
      qorv_core::Json message) override {
    co_return invoker_._process_standard_output(message);
  }
};

}  // namespace

std::unique_ptr<AnthropicOperationsHost> make_anthropic_operations_host(
    AnthropicLMInvoker& invoker) {
  return std::make_unique<AnthropicInvokerHost>(invoker);
}

}  // namespace qorv_inference::lm_invoker::operations
