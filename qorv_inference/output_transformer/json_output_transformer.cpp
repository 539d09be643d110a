/*
 * Turns text items holding a JSON object into structured items, and returns the item unchanged
 * when there is no brace pair or parsing fails.
 */
#include "qorv_inference/output_transformer/json_output_transformer.hpp"

#include <string>

#include "qorv_support/json/repair.hpp"

namespace qorv_inference::output_transformer {

std::vector<LMOutputItem> JSONOutputTransformer::_transform_output_item(
    const LMOutputItem& output_item) {
  if (output_item.type != schema::LMOutputType::TEXT) return {output_item};
  const auto* text = std::get_if<std::string>(&output_item.output);
  if (text == nullptr) return {output_item};
  const auto first = text->find('{');
  const auto last = text->rfind('}');
  // Rejecting last < first matters for text like "} {", where the unsigned length below would
  // wrap.
  if (first == std::string::npos || last == std::string::npos || last < first) {
    return {output_item};
  }
  qorv_core::Json parsed;
  try {
    // For the text Answer: {"a":1} ok, first is 8 and last is 14, so 7 characters are parsed and
    // the words around them are dropped.
    parsed = qorv_support::json::loads_lenient(std::string_view(*text).substr(first, last - first + 1));
  } catch (const qorv_support::json::ParseError&) {
    _logger().warning("Failed to parse JSON string from LM output. Fallback to original output.");
    return {output_item};
  }
  return {LMOutputItem(schema::LMOutputType::STRUCTURED, std::move(parsed))};
}

}  // namespace qorv_inference::output_transformer
