// BasePromptFormattingStrategy: turns one prompt template and its values into the contents of
// one message, and lists the keys a template expects.
//
//   #include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"
//   namespace prompt_builder = qorv_inference::prompt_builder;
//   namespace format_strategy = prompt_builder::format_strategy;
//   format_strategy::StringFormatStrategy s(qorv_core::Json{{"greet", "hello"}});
//   auto contents = s.format("{greet}, {name}", qorv_core::Json{{"name", "Ann"}});   // {"hello, Ann"}
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/content_alias.hpp"

namespace qorv_inference::prompt_builder::format_strategy {

// Template values: a mapping from key to value. Values are normally texts; any other value
// is rendered through its text form.
using TemplateValues = qorv_core::Json;
using KeySet = std::set<std::string>;

class BasePromptFormattingStrategy {
 public:
  // A null or empty mapping gives an empty one. ValueError when it is not a mapping.
  explicit BasePromptFormattingStrategy(const TemplateValues& key_defaults = TemplateValues());
  virtual ~BasePromptFormattingStrategy() = default;

  // The rendered text first, then every extra content in its order. Values given in
  // `variables_map` (null: none) win over `key_defaults`, an empty text included.
  std::vector<schema::MessageContent> format(
      std::string_view template_text, const TemplateValues& variables_map = TemplateValues(),
      const std::vector<schema::MessageContent>& extra_contents = {}) const;

  // Renders `template_text` with `variables` (defaults already merged).
  virtual std::string _render_template(std::optional<std::string_view> template_text,
                                       const TemplateValues& variables) const = 0;
  // The keys the template expects; an absent template has none.
  virtual KeySet extract_keys(std::optional<std::string_view> template_text) const = 0;

  // The name of the most derived class, used in messages.
  virtual std::string class_name() const { return "BasePromptFormattingStrategy"; }

  const TemplateValues& key_defaults() const noexcept { return key_defaults_; }

 private:
  TemplateValues key_defaults_;
};

// The text form of a template value: a text as it is, anything else as Python's str().
std::string value_text(const qorv_core::Json& value);

}  // namespace qorv_inference::prompt_builder::format_strategy
