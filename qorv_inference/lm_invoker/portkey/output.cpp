/*
 * Finds reasoning text on two separate paths: streamed deltas are searched for a nested content
 * block, while whole messages go through the base mapper's lookup and count only when thinking is
 * enabled.
 */
#include "qorv_inference/lm_invoker/portkey/output.hpp"

#include "qorv_inference/lm_invoker/schema/portkey.hpp"

namespace qorv_inference::lm_invoker::portkey {

namespace portkey_wire = lm_invoker::schema::portkey;
using qorv_core::Json;

std::optional<std::string> PortkeyOutputMapper::_extract_thinking_content(const Json& delta) const {
  if (!delta.is_object()) return std::nullopt;
  auto blocks = delta.find(portkey_wire::Key::CONTENT_BLOCKS);
  // A missing or mistyped level gives no text instead of an error; the emptiness test must precede
  // `front()`, which is undefined on an empty array.
  if (blocks == delta.end() || !blocks->is_array() || blocks->empty()) return std::nullopt;
  const Json& first = blocks->front();
  if (!first.is_object()) return std::nullopt;
  auto inner = first.find(portkey_wire::Key::DELTA);
  if (inner == first.end() || !inner->is_object()) return std::nullopt;
  auto thinking = inner->find(portkey_wire::Key::THINKING);
  if (thinking == inner->end() || !thinking->is_string()) return std::nullopt;
  return thinking->get<std::string>();
}

void PortkeyOutputMapper::_process_thinking(const Json& message,
                                            qorv_inference::schema::LMOutput& output) const {
  if (!settings().thinking_enabled) return;
  // The qualified name bypasses virtual dispatch. A plain call would reach the override above and
  // search the message for content blocks.
  if (auto text = OutputMapper::_extract_thinking_content(message)) {
    qorv_inference::schema::Thinking thinking;
    thinking.thinking = std::move(*text);
    output.add_thinking(std::move(thinking));
  }
}

}  // namespace qorv_inference::lm_invoker::portkey
