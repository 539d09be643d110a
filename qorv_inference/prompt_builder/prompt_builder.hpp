// PromptBuilder: turns a system template, a user template, template values, an optional
// history and optional extra contents into the message list of one request.
//
//   qorv_inference::prompt_builder::PromptBuilder builder({.system_template = "You are {persona}.",
//                          .user_template = "{question}"});
//   auto messages = builder.format({{"persona", "terse"}, {"question", "Why?"}});
//   // system "You are terse.", then user "Why?"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_inference/prompt_builder/format_strategy/format_strategy.hpp"
#include "qorv_inference/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "qorv_inference/schema/formatter.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::prompt_builder {

using format_strategy::JinjaEnvironmentArg;
using format_strategy::KeySet;
using format_strategy::TemplateValues;

// A HistoryFormatter, or a mapping of its fields.
using HistoryFormatterArg = std::variant<schema::HistoryFormatter, qorv_core::Json>;

struct PromptBuilderOptions {
  std::string system_template{};
  std::string user_template{};
  // Key -> default value; none or empty: no defaults.
  qorv_core::Json key_defaults = qorv_core::null_json();
  // Held, so that a unit building options does not build the optional of the variant.
  qorv_core::OptionHolder<std::optional<HistoryFormatterArg>> history_formatter{};
  bool use_jinja = false;
  // Only read when use_jinja is true. Held (empty reads as RESTRICTED), as history_formatter is.
  qorv_core::OptionHolder<JinjaEnvironmentArg> jinja_env{};
};

class PromptBuilder {
 public:
  // ValueError "At least one of `system_template` or `user_template` must be provided."
  // when both templates are empty; the strategy's errors unchanged.
  explicit PromptBuilder(PromptBuilderOptions options);
  // From run-time keyword arguments (key_defaults, history_formatter, use_jinja, jinja_env);
  // TypeError for any other name, as Python's call would raise.
  static std::shared_ptr<PromptBuilder> from_kwargs(std::string system_template,
                                                    std::string user_template,
                                                    const qorv_core::Kwargs& kwargs);
  virtual ~PromptBuilder() = default;

  // System message (when there is a system template), the formatted history, then the user
  // message with the extra contents (when there is a user template). `values` must give a
  // value for every key of prompt_key_set without a default.
  std::vector<schema::Message> format(
      const TemplateValues& values = qorv_core::empty_json_object(),
      const std::vector<schema::Message>& history = {},
      const std::vector<schema::MessageContent>& extra_contents = {}) const;

  void _validate_kwargs(const KeySet& key_set, const TemplateValues& values) const;
  void _validate_history(const std::vector<schema::Message>& history) const;

  // The name the builder logs under; a subclass returns its own.
  virtual std::string class_name() const { return "PromptBuilder"; }

  std::string system_template;
  std::string user_template;
  qorv_core::Json key_defaults;
  schema::HistoryFormatter history_formatter;
  std::shared_ptr<const format_strategy::BasePromptFormattingStrategy> strategy;
  KeySet prompt_key_set;

 private:
  qorv_core::Logger logger() const;
};

}  // namespace qorv_inference::prompt_builder
