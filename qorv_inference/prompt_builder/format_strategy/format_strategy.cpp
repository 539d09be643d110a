/*
 * Merges a strategy's default values with those of one call, has the subclass render the template,
 * and puts the resulting text in front of the extra contents. The defaults are checked at
 * construction and stored as an object, so format can copy them and write over single keys.
 * Rendering and key extraction are left to subclasses.
 */
#include "qorv_inference/prompt_builder/format_strategy/format_strategy.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_inference::prompt_builder::format_strategy {

using qorv_core::Json;

BasePromptFormattingStrategy::BasePromptFormattingStrategy(const TemplateValues& key_defaults) {
  // This runs before the type check, so a value that tests as empty counts as no defaults whatever
  // its kind.
  if (key_defaults.is_null() || key_defaults.empty()) {
    key_defaults_ = Json::object();
    return;
  }
  if (!key_defaults.is_object()) {
    throw qorv_core::ValueError("`key_defaults` must be a mapping, got " +
                                qorv_core::py_repr(key_defaults));
  }
  key_defaults_ = key_defaults;
}

std::vector<schema::MessageContent> BasePromptFormattingStrategy::format(
    std::string_view template_text, const TemplateValues& variables_map,
    const std::vector<schema::MessageContent>& extra_contents) const {
  // Works on a copy, so one call's values do not reach the next: defaults a=1, b=2 with b=3 passed
  // in render as a=1, b=3.
  Json all_variables = key_defaults_;
  if (variables_map.is_object()) {
    for (const auto& [key, value] : variables_map.items()) all_variables[key] = value;
  } else if (!variables_map.is_null()) {
    throw qorv_core::ValueError("`variables_map` must be a mapping, got " +
                                qorv_core::py_repr(variables_map));
  }
  std::vector<schema::MessageContent> result;
  result.reserve(1 + extra_contents.size());
  result.emplace_back(_render_template(template_text, all_variables));
  result.insert(result.end(), extra_contents.begin(), extra_contents.end());
  return result;
}

std::string BasePromptFormattingStrategy::_render_template(std::optional<std::string_view>,
                                                           const TemplateValues&) const {
  throw qorv_core::NotImplementedError("");
}

KeySet BasePromptFormattingStrategy::extract_keys(std::optional<std::string_view>) const {
  throw qorv_core::NotImplementedError("");
}

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return qorv_core::py_str(value);
}

}  // namespace qorv_inference::prompt_builder::format_strategy
