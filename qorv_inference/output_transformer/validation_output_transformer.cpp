/*
 * Checks that a finished output contains the required item types and throws if it does not; items
 * and stream events pass through unchanged. It overrides transform itself and not the item hook,
 * because the check needs the whole list at once. The set of types is refused when empty, both at
 * construction and when read from JSON.
 */
#include "qorv_inference/output_transformer/validation_output_transformer.hpp"

#include <algorithm>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::output_transformer {
namespace {

std::set<std::string> checked(std::set<std::string> output_types) {
  if (output_types.empty()) throw qorv_core::ValueError(std::string(OUTPUT_TYPES_MESSAGE));
  return output_types;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

[[noreturn]] void raise_missing_output_item(std::string message) {
  throw exceptions::MissingOutputItemError({.message = std::move(message)});
}

}  // namespace

ValidationOutputTransformer::ValidationOutputTransformer(std::set<std::string> output_types,
                                                         ValidationModeArg mode)
    : IdentityOutputTransformer(nullptr),
      output_types(checked(std::move(output_types))),
      mode(qorv_core::enum_from_string<schema::ValidationOutputMode>(mode.text)) {}

// Duplicate names in the list collapse into one, and a single non-string element rejects the whole
// list.
std::set<std::string> ValidationOutputTransformer::output_types_from_json(
    const qorv_core::Json& value) {
  if (!value.is_array()) throw qorv_core::ValueError(std::string(OUTPUT_TYPES_MESSAGE));
  std::set<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) throw qorv_core::ValueError(std::string(OUTPUT_TYPES_MESSAGE));
    out.insert(element.get<std::string>());
  }
  return checked(std::move(out));
}

LMOutput& ValidationOutputTransformer::transform(LMOutput& output) {
  std::set<std::string> present;
  for (const auto& item : output.outputs) present.insert(item.type);
  // std::set<std::string> orders by bytes, which for UTF-8 is code point order.
  std::vector<std::string> missing;
  std::vector<std::string> matched;
  // With "text" and "thinking" required and just "text" present, matched holds "text" and missing
  // holds "thinking": ALL throws and names "thinking", while ANY accepts the output.
  for (const auto& name : output_types) (present.count(name) ? matched : missing).push_back(name);
  if (mode == schema::ValidationOutputMode::ALL && !missing.empty()) {
    raise_missing_output_item("Missing required LM output item types: " + joined(missing) + ".");
  }
  if (mode == schema::ValidationOutputMode::ANY && matched.empty()) {
    // Lists the whole required set, since in this branch none of it was found.
    raise_missing_output_item("At least one of these LM output item types must be present: " +
                              joined({output_types.begin(), output_types.end()}) + ".");
  }
  return output;
}

}  // namespace qorv_inference::output_transformer
