/*
 * Reduces each message to its role and joined text, then leaves the final layout to the subclass's
 * _format.
 */
#include "qorv_inference/prompt_formatter/prompt_formatter.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::prompt_formatter {

std::string BasePromptFormatter::format(const std::vector<schema::Message>& messages) const {
  RoleTextPairs prompt;
  prompt.reserve(messages.size());
  for (const auto& m : messages) prompt.emplace_back(m.role, _format_content(m.contents));
  return _format(prompt);
}

// Pure virtual with a body: reached only when a subclass calls it by its qualified name.
std::string BasePromptFormatter::_format(const RoleTextPairs&) const {
  throw qorv_core::NotImplementedError("");
}

std::string BasePromptFormatter::_format_content(
    const std::vector<schema::MessageContent>& content) const {
  std::string out;
  // A flag rather than out.empty(), so an empty first text still counts: "" and "a" give "\na".
  bool first = true;
  for (const auto& item : content) {
    const auto* text = std::get_if<std::string>(&item);
    if (!text) continue;
    if (!first) out += content_separator;
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace qorv_inference::prompt_formatter
