/*
 * Adapts an OpenAI invoker to the host interface that the operation namespaces use. Output mapping
 * goes straight to the invoker, while authorizations are found by comparing a request's tool
 * entries with the invoker's own formatted native tools. The host adds no state of its own here,
 * so each call sees the invoker's current tools.
 */
#include "qorv_inference/lm_invoker/operations/openai_operations_host.hpp"

#include "qorv_clients/openai/client.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/invoker_host_base.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"

namespace qorv_inference::lm_invoker::operations {

namespace {

using qorv_inference::lm_invoker::schema::openai::InputType;
using qorv_inference::lm_invoker::schema::openai::Key;

// Yields JSON null for a non-object entry or an absent key, so two entries that both lack the key
// compare equal.
qorv_core::Json entry_value(const qorv_core::Json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(std::string(key));
  return it == entry.end() ? qorv_core::Json() : *it;
}

class InvokerHost final
    : public InvokerHostBase<OpenAIOperationsHost, OpenAILMInvoker, OpenAIClientBlock> {
 public:
  using InvokerHostBase::InvokerHostBase;

  qorv_inference::schema::LMOutput process_standard_output(
      const qorv_core::Json& response) override {
    return invoker_._process_standard_output(response);
  }

  // Matched as the model call matches them: by server label and connector id, each
  // connector's authorization to one entry at most.
  std::vector<std::optional<qorv_inference::schema::McpAuth>> mcp_authorizations(
      const qorv_core::Json& tools) const override {
    struct Slot {
      qorv_core::Json label, connector_id;
      // Points into invoker_.native_tools, which must not change while the slots are in use.
      const qorv_inference::schema::McpAuth* auth;
      bool used = false;
    };
    std::vector<Slot> slots;
    for (const auto& tool : invoker_.native_tools) {
      if (tool.type != qorv_inference::schema::NativeToolType::MCP_CONNECTOR || !tool.auth)
        continue;
      // The invoker's own formatter produces the label and connector id, so they can be matched to
      // the request entries by plain JSON equality.
      const qorv_core::Json entry = invoker_._format_native_tool(tool);
      slots.push_back(Slot{entry_value(entry, Key::SERVER_LABEL),
                           entry_value(entry, Key::CONNECTOR_ID), &*tool.auth});
    }
    std::vector<std::optional<qorv_inference::schema::McpAuth>> out;
    if (!tools.is_array()) return out;
    for (const auto& entry : tools) {
      std::optional<qorv_inference::schema::McpAuth> found;
      if (entry_value(entry, Key::TYPE) == std::string(InputType::MCP)) {
        for (auto& slot : slots) {
          if (!slot.used && slot.label == entry_value(entry, Key::SERVER_LABEL) &&
              slot.connector_id == entry_value(entry, Key::CONNECTOR_ID)) {
            // Two tools with the same label and connector id hand out their authorizations in
            // native_tools order.
            slot.used = true;
            found = *slot.auth;
            break;
          }
        }
      }
      // Pushed for unmatched entries too, so that out[i] belongs to tools[i].
      out.push_back(std::move(found));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<OpenAIOperationsHost> make_openai_operations_host(OpenAILMInvoker& invoker) {
  return std::make_unique<InvokerHost>(invoker);
}

}  // namespace qorv_inference::lm_invoker::operations
