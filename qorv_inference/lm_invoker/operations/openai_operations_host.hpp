// OpenAIOperationsHost: what the OpenAI batch, file and data-store namespaces read of the
// OpenAI invoker beyond the common contract: its client scope, its input preparation and
// message formatting, and its mapping of a finished response.
//
//   #include "qorv_clients/openai/batches.hpp"
//   namespace openai = qorv_clients::openai;
//   std::string id;
//   std::function<qorv_core::Task<void>(openai::Client&)> block =
//       [&](openai::Client& c) -> qorv_core::Task<void> {
//     qorv_core::Json batch = co_await openai::batches_retrieve(c, "batch_1");
//     id = batch["id"];
//   };
//   co_await host.with_client(block);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/operations/invoker_contract.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/native_tool.hpp"

namespace qorv_clients::openai {
class Client;
}  // namespace qorv_clients::openai

namespace qorv_inference::lm_invoker {
class OpenAILMInvoker;
}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker::operations {

using OpenAIClientBlock = std::function<qorv_core::Task<void>(qorv_clients::openai::Client&)>;

class OpenAIOperationsHost {
 public:
  virtual ~OpenAIOperationsHost() = default;

  virtual std::string model_name() const = 0;
  // One client scope: an ephemeral client is closed when `block` ends, also on failure.
  virtual qorv_core::Task<void> with_client(OpenAIClientBlock block) = 0;
  // The prepared messages and the request configuration of one request.
  virtual std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> process_input(
      const qorv_inference::schema::LMInput& input, const qorv_core::Json& hyperparameters) = 0;
  // The Responses "input" items of prepared messages.
  virtual qorv_core::Json format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) = 0;
  // The output of one finished Responses record; raises the embedded error of a failed one.
  virtual qorv_inference::schema::LMOutput process_standard_output(
      const qorv_core::Json& response) = 0;
  // The typed authorization the invoker keeps outside the configuration for each entry of a
  // request's "tools", in the list's order (none where it keeps none; a shorter list means
  // none for the rest).
  virtual std::vector<std::optional<qorv_inference::schema::McpAuth>> mcp_authorizations(
      const qorv_core::Json& tools) const {
    (void)tools;
    return {};
  }
};

// The services of `invoker` itself (which must outlive the result).
std::unique_ptr<OpenAIOperationsHost> make_openai_operations_host(OpenAILMInvoker& invoker);

}  // namespace qorv_inference::lm_invoker::operations
