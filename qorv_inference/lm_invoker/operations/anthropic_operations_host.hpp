// AnthropicOperationsHost: what the Anthropic batch and file namespaces read of the Anthropic
// invoker beyond the common contract: its client scope, its input preparation and message
// formatting, and its mapping of a finished message.
//
//   using qorv_inference::lm_invoker::operations::AnthropicClientBlock;
//   AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& c) -> qorv_core::Task<void> {
//     co_await cancel_batch(c, "msgbatch_1");  // a call of the wire client
//   };
//   co_await host.with_client(std::move(block));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_clients::anthropic {
class Client;
}  // namespace qorv_clients::anthropic

namespace qorv_inference::lm_invoker {
class AnthropicLMInvoker;
}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker::operations {

using AnthropicClientBlock = std::function<qorv_core::Task<void>(qorv_clients::anthropic::Client&)>;

class AnthropicOperationsHost {
 public:
  virtual ~AnthropicOperationsHost() = default;

  virtual std::string model_name() const = 0;
  // One client scope: an ephemeral client is closed when `block` ends, also on failure.
  virtual qorv_core::Task<void> with_client(AnthropicClientBlock block) = 0;
  // The prepared messages and the runtime configuration of one request; a null
  // `hyperparameters` means the invoker's default hyperparameters.
  virtual std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> process_input(
      const qorv_inference::schema::LMInput& input, const qorv_core::Json& hyperparameters) = 0;
  // The Messages API "messages" list of prepared messages.
  virtual qorv_core::Json format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) = 0;
  // The output of one finished message, as a standard invocation maps it.
  virtual qorv_core::Task<qorv_inference::schema::LMOutput> process_standard_output(
      qorv_core::Json message) = 0;
};

// The services of `invoker` itself (which must outlive the result).
std::unique_ptr<AnthropicOperationsHost> make_anthropic_operations_host(
    AnthropicLMInvoker& invoker);

}  // namespace qorv_inference::lm_invoker::operations
