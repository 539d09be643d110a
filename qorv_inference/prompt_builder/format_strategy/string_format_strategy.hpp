// StringFormatStrategy: plain templates with single-brace placeholders ({name}); doubled
// braces stand for literal braces.
//
//   namespace prompt_builder = qorv_inference::prompt_builder;
//   namespace format_strategy = prompt_builder::format_strategy;
//   format_strategy::StringFormatStrategy s;
//   s.extract_keys("{{literal}} {name}");                                 // {"name"}
//   s.format("{{literal}} {name}", qorv_core::Json{{"name", "N"}});                  // {"{literal} N"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv_inference/prompt_builder/format_strategy/format_strategy.hpp"

namespace qorv_inference::prompt_builder::format_strategy {

class StringFormatStrategy : public BasePromptFormattingStrategy {
 public:
  using BasePromptFormattingStrategy::BasePromptFormattingStrategy;

  // ValueError "Failed to format string template: ..." (the failure nested as its cause)
  // for a key without value, a positional field or a brace fault.
  std::string _render_template(std::optional<std::string_view> template_text,
                               const TemplateValues& variables_map) const override;
  // The texts between the braces of every placeholder, as KEY_EXTRACTOR_REGEX finds them.
  KeySet extract_keys(std::optional<std::string_view> template_text) const override;
  std::string class_name() const override { return "StringFormatStrategy"; }
};

namespace detail {
// Python's str.format with named values only (the values looked up by the leading part of
// each field name). Throws qorv_core::KeyError (message: the quoted name), IndexError-like
// qorv_core::ValueError for positional fields, ValueError for syntax faults and bad
// format specifications, TypeError for bad indexes.
std::string python_str_format(std::string_view format, const qorv_core::Json& named);
// Every key KEY_EXTRACTOR_REGEX finds, in order, in linear time.
std::vector<std::string> find_placeholder_keys(std::string_view text);
}  // namespace detail

}  // namespace qorv_inference::prompt_builder::format_strategy
