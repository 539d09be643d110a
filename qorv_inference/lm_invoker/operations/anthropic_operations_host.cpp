#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"

namespace qorv_inference::lm_invoker::operations {

namespace {

class AnthropicInvokerHost final : public AnthropicOperationsHost {
 public:
  explicit AnthropicInvokerHost(AnthropicLMInvoker& invoker) : invoker_(invoker) {}

  std::string model_name() const override { return invoker_.model_name().value_or(""); }

  qorv_core::Task<void> with_client(AnthropicClientBlock block) override {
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

  qorv_core::Task<qorv_inference::schema::LMOutput> process_standard_output(
      qorv_core::Json message) override {
    anthropic::OutputSettings settings;
    if (invoker_.response_schema) {
      settings.structured = [this](const qorv_core::Json& input) {
        return invoker_._extract_structured_output(input);
      };
    }
    co_return anthropic::process_standard_output(message, settings);
  }

 private:
  AnthropicLMInvoker& invoker_;
};

}  // namespace

std::unique_ptr<AnthropicOperationsHost> make_anthropic_operations_host(
    AnthropicLMInvoker& invoker) {
  return std::make_unique<AnthropicInvokerHost>(invoker);
}

}  // namespace qorv_inference::lm_invoker::operations
