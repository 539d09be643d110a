/*
 * Writes each message as its title-cased role, a colon and its text, without any model template.
 */
#include "qorv_inference/prompt_formatter/openai_prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

namespace {

// Python's str.title() on a role value: each run of letters starts upper-case.
std::string title(std::string_view text) {
  std::string out(text);
  bool in_word = false;
  for (char& c : out) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // ASCII letter cases differ only in bit 0x20: clearing it turns 'u' (0x75) into 'U' (0x55),
    // and setting it does the reverse.
    if (letter) c = in_word ? static_cast<char>(c | 0x20) : static_cast<char>(c & ~0x20);
    in_word = letter;
  }
  return out;
}

}  // namespace

std::string OpenAIPromptFormatter::_format(const RoleTextPairs& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    // Separates entries without a trailing line feed; an empty prompt gives "".
    if (i) out += "\n";
    out += title(qorv_core::enum_text(prompt[i].first));
    out += ": ";
    out += prompt[i].second;
  }
  return out;
}

}  // namespace qorv_inference::prompt_formatter
