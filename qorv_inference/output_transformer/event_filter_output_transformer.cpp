/*
 * Filters events by exact lookup in a set computed once at construction. Each requested type is
 * reduced to its base, which then contributes itself and its start and end forms. Finished outputs
 * follow the inherited identity behaviour.
 */
#include "qorv_inference/output_transformer/event_filter_output_transformer.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_support/json/py_space.hpp"

namespace qorv_inference::output_transformer {
namespace {

constexpr std::string_view START = qorv_core::enum_text(qorv_core::EventTypeSuffix::START);
constexpr std::string_view END = qorv_core::enum_text(qorv_core::EventTypeSuffix::END);

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

EventFilterOutputTransformer::EventFilterOutputTransformer(
    const std::vector<std::string>& event_types)
    : IdentityOutputTransformer(nullptr),
      allowed_event_types(_build_allowed_event_types(event_types)) {}

std::string EventFilterOutputTransformer::_extract_base_event_type(std::string_view event_type) {
  // At most one suffix is removed, and a type that is nothing but a suffix leaves an empty base.
  if (ends_with(event_type, START))
    return std::string(event_type.substr(0, event_type.size() - START.size()));
  if (ends_with(event_type, END))
    return std::string(event_type.substr(0, event_type.size() - END.size()));
  return std::string(event_type);
}

std::set<std::string> EventFilterOutputTransformer::_build_allowed_event_types(
    const std::vector<std::string>& event_types) {
  std::set<std::string> allowed;
  for (const auto& type : event_types) {
    // Because of this reduction, asking for the start form alone admits the plain and end forms
    // too; repeats collapse in the set.
    const std::string base = _extract_base_event_type(type);
    if (qorv_support::json::py_is_blank(base))
      throw qorv_core::ValueError("Event type cannot be empty.");
    allowed.insert(base);
    allowed.insert(base + std::string(START));
    allowed.insert(base + std::string(END));
  }
  return allowed;
}

std::vector<qorv_core::Event> EventFilterOutputTransformer::_transform_event(
    const qorv_core::Event& event) {
  if (allowed_event_types.count(event.type)) return {event};
  return {};
}

}  // namespace qorv_inference::output_transformer
