/*
 * Joins the message texts in order, with the separator only between them; an empty prompt gives an
 * empty text.
 */
#include "qorv_inference/prompt_formatter/agnostic_prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

std::string AgnosticPromptFormatter::_format(const RoleTextPairs& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i) out += message_separator;
    out += prompt[i].second;
  }
  return out;
}

}  // namespace qorv_inference::prompt_formatter
