/*
 * Reads Datasaur's response into the shared output type. Message text and citations are added by
 * overrides of the Chat Completions mapper, while citations_of() is a free function so that the
 * stream assembler converts contexts the same way.
 */
#include "qorv_inference/lm_invoker/datasaur/output.hpp"

#include "qorv_inference/lm_invoker/schema/datasaur.hpp"

namespace qorv_inference::lm_invoker::datasaur {

namespace cc = openai_chat_completions;
namespace datasaur_wire = lm_invoker::schema::datasaur;
using qorv_core::Json;
using qorv_inference::schema::LMOutput;

// {"content": "a", "metadata": {"p": 1}, "score": 0.5} becomes content "a" with metadata p = 1 and
// score = 0.5. Anything but an array gives no citations, and entries that are not mappings are
// skipped.
std::vector<qorv_core::Chunk> citations_of(const Json& contexts) {
  std::vector<qorv_core::Chunk> out;
  if (!contexts.is_array()) return out;
  for (const Json& context : contexts) {
    if (!context.is_object()) continue;
    qorv_core::Chunk chunk;
    for (const auto& [name, value] : context.items()) {
      if (name == "content") {
        chunk.content = value.is_null() ? "" : cc::text_form(value);
      } else if (name == "metadata" && value.is_object()) {
        for (const auto& [key, item] : value.items()) chunk.metadata[key] = item;
      } else {
        // A "metadata" entry that is not a mapping also lands here, kept whole under its own name.
        chunk.metadata[name] = value;
      }
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

// The empty body replaces the base mapping, so no thinking is added.
void DatasaurOutputMapper::_process_thinking(const Json&, LMOutput&) const {}

void DatasaurOutputMapper::_process_text(const Json& message, LMOutput& output) const {
  const Json& content = cc::member(message, "content");
  if (cc::truthy(content)) output.add_text(cc::text_form(content));
}

void DatasaurOutputMapper::_process_tool_call(const Json&, LMOutput&) const {}

void DatasaurOutputMapper::_process_citations(const Json& response, LMOutput& output) const {
  if (!citations_) return;
  const Json& contexts = cc::member(response, datasaur_wire::Key::CONTEXTS);
  if (!cc::truthy(contexts)) return;
  output.add_citation(citations_of(contexts));
}

}  // namespace qorv_inference::lm_invoker::datasaur
