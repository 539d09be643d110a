/*
 * Turns templates, values and history into the messages of one request. The constructor settles
 * everything that stays fixed between calls: the defaults, the history formatter, the formatting
 * strategy and the set of keys both templates use. format then checks the given values against
 * that set before it renders anything, and checks the history before it hands it to the formatter.
 * from_kwargs only translates run-time arguments into the same options struct and ends in the
 * constructor, so both routes meet the same checks.
 */
#include "qorv_inference/prompt_builder/prompt_builder.hpp"

#include <sstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"
#include "qorv_support/jinja/jinja.hpp"

QORV_CORE_OPTION_HOLDER_INSTANTIATE(
    std::optional<qorv_inference::prompt_builder::HistoryFormatterArg>)
QORV_CORE_OPTION_HOLDER_INSTANTIATE(qorv_inference::prompt_builder::JinjaEnvironmentArg)

namespace qorv_inference::prompt_builder {

using qorv_core::Json;
using schema::Message;
using schema::MessageRole;

namespace {

std::string printed_set(const KeySet& keys) {
  return qorv_core::py_repr_set(std::vector<std::string>(keys.begin(), keys.end()));
}

// Both history errors print the whole list, so the caller can see which message breaks the
// pairing. Two messages give "[a, b]", where a and b are their repr texts.
std::string printed_history(const std::vector<Message>& history) {
  std::string out = "[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i) out += ", ";
    out += history[i].repr();
  }
  return out + "]";
}

}  // namespace

PromptBuilder::PromptBuilder(PromptBuilderOptions options) {
  if (options.system_template.empty() && options.user_template.empty()) {
    throw qorv_core::ValueError(
        "At least one of `system_template` or `user_template` must be provided.");
  }
  // Null stands for no defaults and becomes an empty object below, so later code can go through
  // key_defaults without a null check.
  if (!options.key_defaults.is_null() && !options.key_defaults.is_object()) {
    throw qorv_core::ValueError("`key_defaults` must be a mapping, got " +
                                qorv_core::py_repr(options.key_defaults));
  }
  key_defaults = options.key_defaults.is_object() ? options.key_defaults : Json::object();
  system_template = std::move(options.system_template);
  user_template = std::move(options.user_template);
  // A ready formatter is copied, while a mapping is converted field by field through its JSON
  // conversion. A null mapping counts as not given and leaves the default formatter in place.
  if (options.history_formatter) {
    if (auto* f = std::get_if<schema::HistoryFormatter>(&*options.history_formatter)) {
      history_formatter = *f;
    } else {
      const Json& mapping = std::get<Json>(*options.history_formatter);
      if (!mapping.is_null()) history_formatter = mapping.get<schema::HistoryFormatter>();
    }
  }
  // key_defaults must be set before this point, because either strategy receives it at
  // construction.
  if (options.use_jinja) {
    strategy = std::make_shared<format_strategy::JinjaFormatStrategy>(
        std::move(options.jinja_env.get()), key_defaults);
  } else {
    strategy = std::make_shared<format_strategy::StringFormatStrategy>(key_defaults);
  }
  // The union of both templates' keys is taken once, here, with the syntax rules of the chosen
  // strategy. "You are {persona}." and "{question}" give {persona, question}. A later change to
  // either template would not reach this set, and format would check against the old keys.
  prompt_key_set = strategy->extract_keys(system_template);
  auto user_keys = strategy->extract_keys(user_template);
  prompt_key_set.insert(user_keys.begin(), user_keys.end());
}

std::shared_ptr<PromptBuilder> PromptBuilder::from_kwargs(std::string system_template,
                                                          std::string user_template,
                                                          const qorv_core::Kwargs& kwargs) {
  PromptBuilderOptions options{.system_template = std::move(system_template),
                               .user_template = std::move(user_template)};
  for (const auto& [name, value] : kwargs) {
    // Builds the error without throwing it, so each branch keeps a visible throw. A text given for
    // use_jinja reads "PromptBuilder() argument 'use_jinja' must be bool, not ...".
    auto wrong_type = [&](std::string_view expected) {
      return qorv_core::TypeError("PromptBuilder() argument '" + name + "' must be " +
                                  std::string(expected) + ", not " + value.type_name());
    };
    // Both templates already arrive as parameters, so a second value under the same name is
    // refused, as a Python call would do.
    if (name == "system_template" || name == "user_template") {
      throw qorv_core::TypeError("PromptBuilder() got multiple values for keyword argument '" +
                                 name + "'");
    } else if (name == "key_defaults") {
      // Only the outer kind is checked here. A JSON list passes this test and is refused by the
      // constructor with a ValueError.
      if (!value.is_json()) throw wrong_type("dict or None");
      options.key_defaults = value.json();
    } else if (name == "history_formatter") {
      if (auto f = value.object<schema::HistoryFormatter>())
        options.history_formatter = *f;
      else if (value.is_json())
        options.history_formatter = value.json();
      else
        throw wrong_type("HistoryFormatter, dict or None");
    } else if (name == "use_jinja") {
      // Numbers and texts are not read as truth values: 1 or "true" is a TypeError.
      if (!value.is_json() || !value.json().is_boolean()) throw wrong_type("bool");
      options.use_jinja = value.json().get<bool>();
    } else if (name == "jinja_env") {
      // The typed forms are tried first, and plain JSON is the last form accepted.
      if (auto env = value.object<qorv_support::jinja::Environment>())
        options.jinja_env = env;
      else if (auto member = value.object<schema::JinjaEnvType>())
        options.jinja_env = *member;
      else if (value.is_json())
        options.jinja_env = value.json();
      else
        throw wrong_type("JinjaEnvType, SandboxedEnvironment or dict");
    } else {
      throw qorv_core::TypeError("PromptBuilder.__init__() got an unexpected keyword argument '" +
                                 name + "'");
    }
  }
  return std::make_shared<PromptBuilder>(std::move(options));
}

qorv_core::Logger PromptBuilder::logger() const {
  return qorv_core::LoggerManager().get_logger(class_name());
}

std::vector<Message> PromptBuilder::format(
    const TemplateValues& values, const std::vector<Message>& history,
    const std::vector<schema::MessageContent>& extra_contents) const {
  // Null values are read as an empty mapping, which is enough when the defaults cover every key. A
  // list or a text is refused.
  const Json variables_map = values.is_null() ? Json::object() : values;
  if (!variables_map.is_object()) {
    throw qorv_core::ValueError("Template values must be a mapping, got " +
                                qorv_core::py_repr(variables_map));
  }
  // Checking before rendering reports the missing keys of both templates in one error, before any
  // message is built.
  _validate_kwargs(prompt_key_set, variables_map);
  std::vector<Message> messages;
  if (!system_template.empty()) {
    messages.push_back(Message::system(strategy->format(system_template, variables_map)));
  }
  // An empty history skips both the check and the formatter, so nothing is placed between the
  // system and user messages.
  if (!history.empty()) {
    _validate_history(history);
    for (auto& m : history_formatter.format_history(history)) messages.push_back(std::move(m));
  }
  // The extra contents are passed on only here; the system message is rendered without them.
  if (!user_template.empty()) {
    messages.push_back(
        Message::user(strategy->format(user_template, variables_map, extra_contents)));
  }
  return messages;
}

// A key counts as available when a value or a default exists for it. With keys {a, b}, a default
// for a and values for b and c, the check passes and warns about {c}. A default that no template
// uses is reported as extra too. Missing keys are collected in full before the throw.
void PromptBuilder::_validate_kwargs(const KeySet& key_set, const TemplateValues& values) const {
  KeySet available;
  for (const auto& [key, value] : values.items()) available.insert(key);
  for (const auto& [key, value] : key_defaults.items()) available.insert(key);
  KeySet missing;
  for (const auto& key : key_set)
    if (!available.contains(key)) missing.insert(key);
  if (!missing.empty()) {
    throw qorv_core::ValueError("Missing required keys: " + printed_set(missing));
  }
  KeySet extra;
  for (const auto& key : available)
    if (!key_set.contains(key)) extra.insert(key);
  if (!extra.empty()) logger().warning("Ignoring extra keys: " + printed_set(extra));
}

void PromptBuilder::_validate_history(const std::vector<Message>& history) const {
  // The length is checked first, so the loop below can step through whole pairs and leave no
  // message unchecked.
  if (history.size() % 2 != 0) {
    throw qorv_core::ValueError(
        "History must contain an even number of messages. Invalid history: " +
        printed_history(history));
  }
  // Four messages are checked as pairs 0-1 and 2-3. Any role other than user then assistant fails,
  // so a system message inside the history is refused.
  for (std::size_t i = 0; i + 1 < history.size(); i += 2) {
    if (history[i].role != MessageRole::USER || history[i + 1].role != MessageRole::ASSISTANT) {
      throw qorv_core::ValueError(
          "History roles must alternate between user and assistant messages. Invalid history: " +
          printed_history(history));
    }
  }
}

}  // namespace qorv_inference::prompt_builder
