/*
 * Builds a Jinja environment from an enum member, a text, a mapping of options or a ready engine
 * object, then renders templates with it and lists their undeclared variables. Environments made
 * from options take one path: names are checked, then value types, then the engine is built, and
 * last its filters and globals are cut down. Rendering searches the raw template text for the
 * forbidden patterns before compiling it, whichever environment is in use. Engine errors leave as
 * ValueError with the original nested inside.
 */
#include "qorv_inference/prompt_builder/format_strategy/jinja_format_strategy.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_support/jinja/jinja.hpp"

namespace qorv_inference::prompt_builder::format_strategy {

using qorv_core::Json;
namespace jinja = qorv_support::jinja;

// These options must hold real booleans; a 0 or 1 is refused. A name added here also needs a
// branch in options_from, which passes over names it does not know.
const std::set<std::string, std::less<>> ALLOWED_JINJA_BOOL_PARAMS = {
    "autoescape",   "keep_trailing_newline", "optimized",
    "enable_async", "trim_blocks",           "lstrip_blocks"};
const std::set<std::string, std::less<>> ALLOWED_JINJA_STR_PARAMS = {
    "block_start_string",    "block_end_string",     "variable_start_string",
    "variable_end_string",   "comment_start_string", "comment_end_string",
    "line_statement_prefix", "line_comment_prefix",  "newline_sequence"};
// Must stay below the two sets it is built from: objects in one file are initialised in order of
// definition, so higher up it would read sets not yet constructed.
const std::set<std::string, std::less<>> ALLOWED_JINJA_ENV_PARAMS = [] {
  std::set<std::string, std::less<>> all = ALLOWED_JINJA_BOOL_PARAMS;
  all.insert(ALLOWED_JINJA_STR_PARAMS.begin(), ALLOWED_JINJA_STR_PARAMS.end());
  return all;
}();

namespace {

// Python's str \s: every character for which str.isspace() holds.
constexpr std::string_view PY_WHITESPACE =
    R"([\t\n\x{0b}\f\r\x{1c}-\x{1f} \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";

// Python's IGNORECASE also folds a few non-ASCII letters onto ASCII ones.
std::string letter_class(char c) {
  // Setting bit 0x20 gives the small letter and clearing it the capital: 'E' (0x45) becomes 'e'
  // (0x65), and the class is [eE]. This holds for ASCII letters, which is what to_re2 passes in.
  char lower = static_cast<char>(c | 0x20);
  std::string out = "[";
  out += lower;
  out += static_cast<char>(lower & ~0x20);
  if (lower == 'i') out += "\\x{130}\\x{131}";
  if (lower == 'k') out += "\\x{212a}";
  if (lower == 's') out += "\\x{17f}";
  return out + "]";
}

// The same pattern for RE2, with case folding spelt out, so matching stays linear.
std::string to_re2(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // The letter range is replaced as a whole, before the single-letter branch could expand its
    // ends one by one. It is nine characters long: eight are skipped here and the loop adds the
    // ninth.
    if (pattern.substr(i, 9) == "[a-zA-Z_]") {
      out += "[a-zA-Z_\\x{130}\\x{131}\\x{17f}\\x{212a}]";
      i += 8;
    } else if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += PY_WHITESPACE;
      ++i;
    } else if (c == '\\' && i + 1 < pattern.size()) {
      // Other escapes are copied as a pair, so a letter behind a backslash would not be expanded
      // into a class and change its meaning.
      out += pattern.substr(i, 2);
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += letter_class(c);
    } else {
      out += c;
    }
  }
  return out;
}

const std::vector<std::unique_ptr<RE2>>& dangerous_regexes() {
  // Compiled on the first call and kept until the program ends; C++ makes the initialisation of a
  // local static thread-safe. The order follows JINJA_DANGEROUS_PATTERNS, so an index into this
  // vector also finds the pattern's text there.
  static const std::vector<std::unique_ptr<RE2>> regexes = [] {
    std::vector<std::unique_ptr<RE2>> v;
    RE2::Options options;
    options.set_log_errors(false);
    for (auto p : JINJA_DANGEROUS_PATTERNS) {
      v.push_back(std::make_unique<RE2>(to_re2(p), options));
      if (!v.back()->ok()) throw std::logic_error("bad dangerous pattern: " + v.back()->error());
    }
    return v;
  }();
  return regexes;
}

jinja::Options options_from(const Json& valid) {
  jinja::Options o;
  // Options missing from the mapping keep the values jinja::Options starts with. The typed reads
  // rely on create_custom_environment having checked the value types first.
  for (const auto& [name, value] : valid.items()) {
    if (name == "autoescape")
      o.autoescape = value.get<bool>();
    else if (name == "keep_trailing_newline")
      o.keep_trailing_newline = value.get<bool>();
    else if (name == "optimized")
      o.optimized = value.get<bool>();
    else if (name == "enable_async")
      o.enable_async = value.get<bool>();
    else if (name == "trim_blocks")
      o.trim_blocks = value.get<bool>();
    else if (name == "lstrip_blocks")
      o.lstrip_blocks = value.get<bool>();
    else if (name == "block_start_string")
      o.block_start_string = value.get<std::string>();
    else if (name == "block_end_string")
      o.block_end_string = value.get<std::string>();
    else if (name == "variable_start_string")
      o.variable_start_string = value.get<std::string>();
    else if (name == "variable_end_string")
      o.variable_end_string = value.get<std::string>();
    else if (name == "comment_start_string")
      o.comment_start_string = value.get<std::string>();
    else if (name == "comment_end_string")
      o.comment_end_string = value.get<std::string>();
    else if (name == "line_statement_prefix")
      o.line_statement_prefix = value.get<std::string>();
    else if (name == "line_comment_prefix")
      o.line_comment_prefix = value.get<std::string>();
    else if (name == "newline_sequence")
      o.newline_sequence = value.get<std::string>();
  }
  return o;
}

std::string join(const std::set<std::string, std::less<>>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The text of an engine failure (or any other) as a caller reads it.
std::string error_text(const std::exception& e) {
  // Catching by reference keeps the dynamic type, so this cast can pick out engine errors and take
  // their message() in place of what().
  if (auto* j = dynamic_cast<const jinja::Error*>(&e)) return j->message();
  return e.what();
}

}  // namespace

namespace detail {

std::optional<std::size_t> find_dangerous_pattern(std::string_view text) {
  const auto& regexes = dangerous_regexes();
  const re2::StringPiece piece(text.data(), text.size());
  for (std::size_t i = 0; i < regexes.size(); ++i) {
    // Matches anywhere in the text. The lowest pattern index wins, not the earliest position: for
    // "open(eval(" the eval pattern is reported, as it stands before open in the list.
    if (RE2::PartialMatch(piece, *regexes[i])) return i;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace qorv_inference::prompt_builder::format_strategy

qorv_inference::prompt_builder::format_strategy::JinjaEnvironmentArg qorv_core::OptionHolderEmpty<
    qorv_inference::prompt_builder::format_strategy::JinjaEnvironmentArg>::make() {
  return qorv_inference::schema::JinjaEnvType::RESTRICTED;
}

namespace qorv_inference::prompt_builder::format_strategy {

JinjaFormatStrategy::JinjaFormatStrategy()
    : JinjaFormatStrategy(schema::JinjaEnvType::RESTRICTED, TemplateValues()) {}

JinjaFormatStrategy::JinjaFormatStrategy(JinjaEnvironmentArg environment)
    : JinjaFormatStrategy(std::move(environment), TemplateValues()) {}

JinjaFormatStrategy::JinjaFormatStrategy(JinjaEnvironmentArg environment,
                                         const TemplateValues& key_defaults)
    : BasePromptFormattingStrategy(key_defaults) {
  // The pointer is shared with the caller, so later changes to that environment also affect this
  // strategy. No option check or filter removal is done on it.
  if (auto* env = std::get_if<std::shared_ptr<jinja::Environment>>(&environment)) {
    if (!*env) throw qorv_core::ValueError("Invalid Jinja environment: None");
    jinja_env_ = *env;
    return;
  }
  std::optional<schema::JinjaEnvType> kind;
  if (auto* member = std::get_if<schema::JinjaEnvType>(&environment)) kind = *member;
  const Json* data = std::get_if<Json>(&environment);
  // A known text becomes the enum value, so both forms share the branches below. An unknown text
  // leaves kind empty and ends in the refusal.
  if (data && data->is_string()) {
    if (*data == "restricted")
      kind = schema::JinjaEnvType::RESTRICTED;
    else if (*data == "jinja_default")
      kind = schema::JinjaEnvType::JINJA_DEFAULT;
  }
  if (kind == schema::JinjaEnvType::RESTRICTED) {
    jinja_env_ = create_default_environment();
  } else if (kind == schema::JinjaEnvType::JINJA_DEFAULT) {
    jinja_env_ = std::make_shared<jinja::Environment>();
  } else if (data && data->is_object()) {
    jinja_env_ = create_custom_environment(*data);
  } else {
    throw qorv_core::ValueError("Invalid Jinja environment: " + qorv_core::py_str(*data));
  }
}

std::shared_ptr<jinja::Environment> JinjaFormatStrategy::create_custom_environment(
    const Json& env_params) {
  if (!env_params.is_object()) {
    throw qorv_core::ValueError("Invalid Jinja environment: " + qorv_core::py_str(env_params));
  }
  Json valid = Json::object();
  // Refused names are gathered before throwing, so one error lists them together. Value types are
  // looked at after the names have passed, so a bad name is reported ahead of a bad value.
  std::set<std::string, std::less<>> refused;
  for (const auto& [name, value] : env_params.items()) {
    if (ALLOWED_JINJA_ENV_PARAMS.contains(name))
      valid[name] = value;
    else
      refused.insert(name);
  }
  if (!refused.empty()) {
    throw qorv_core::ValueError("Unsupported Jinja environment parameters: " + join(refused) +
                                ". Supported parameters: " + join(ALLOWED_JINJA_ENV_PARAMS));
  }
  for (const auto& [name, value] : valid.items()) {
    if (ALLOWED_JINJA_BOOL_PARAMS.contains(name) && !value.is_boolean()) {
      throw qorv_core::ValueError("Parameter '" + name + "' must be a boolean, got " +
                                  qorv_core::json_type_name(value) + ".");
    }
    if (ALLOWED_JINJA_STR_PARAMS.contains(name) && !value.is_string()) {
      throw qorv_core::ValueError("Parameter '" + name + "' must be a string, got " +
                                  qorv_core::json_type_name(value) + ".");
    }
  }
  std::shared_ptr<jinja::Environment> env;
  try {
    // options_from runs inside the try too, so a failure while reading an option is wrapped like
    // one from the engine.
    env = std::make_shared<jinja::Environment>(options_from(valid));
  } catch (const std::exception& e) {
    std::throw_with_nested(qorv_core::ValueError("Failed to create Jinja environment with params " +
                                                 qorv_core::py_repr(valid) + ": " + error_text(e)));
  }
  // Has to come after construction, because it works on the filter table the new environment
  // already holds.
  _sanitize_environment(*env);
  return env;
}

std::shared_ptr<jinja::Environment> JinjaFormatStrategy::create_default_environment() {
  Json params = Json::object();
  // Going through create_custom_environment gives the default environment the same checks and the
  // same reduced filters and globals as a custom one. With autoescape off, a value such as "a < b"
  // reaches the prompt as written, not as an HTML entity.
  params["variable_start_string"] = std::string(PROMPT_BUILDER_VARIABLE_START_STRING);
  params["variable_end_string"] = std::string(PROMPT_BUILDER_VARIABLE_END_STRING);
  params["autoescape"] = false;
  params["enable_async"] = false;
  return create_custom_environment(params);
}

jinja::Environment& JinjaFormatStrategy::_sanitize_environment(jinja::Environment& env) {
  // The kept filters go into a new table, so the loop does not change the one it is walking.
  jinja::FilterTable filters;
  for (const auto& [name, filter] : env.filters()) {
    bool blacklisted = false;
    for (auto b : JINJA_DEFAULT_BLACKLISTED_FILTERS) blacklisted = blacklisted || b == name;
    if (!blacklisted) filters.set(name, filter);
  }
  env.set_filters(std::move(filters));
  // Globals are replaced rather than filtered: the table starts empty, so a global the engine had
  // set is gone unless its name is in the list.
  jinja::GlobalTable globals;
  for (auto name : JINJA_DEFAULT_SAFE_GLOBALS) {
    globals.set(std::string(name), jinja::python_builtin(name));
  }
  env.set_globals(std::move(globals));
  return env;
}

std::string JinjaFormatStrategy::jinja_env_text() const {
  char buf[64];
  // The address varies between environments and runs, and so does the text of render errors that
  // carry it.
  std::snprintf(buf, sizeof buf, "<SandboxedEnvironment object at %p>",
                static_cast<const void*>(jinja_env_.get()));
  return buf;
}

void JinjaFormatStrategy::_check_dangerous_pattern(std::string_view template_text) const {
  if (auto index = detail::find_dangerous_pattern(template_text)) {
    throw qorv_core::ValueError("Template contains dangerous pattern: " +
                                qorv_core::py_repr(JINJA_DANGEROUS_PATTERNS[*index]));
  }
}

std::string JinjaFormatStrategy::_render_template(std::optional<std::string_view> template_text,
                                                  const TemplateValues& variables_map) const {
  std::string_view text = template_text.value_or(std::string_view());
  // Stands outside the try, so a forbidden pattern surfaces as its own ValueError without the
  // render prefix. An absent template is searched as empty text, matches nothing, and then fails
  // inside the try.
  _check_dangerous_pattern(text);
  try {
    if (!template_text) throw qorv_core::TypeError("Can't compile non template nodes");
    return jinja_env_->from_string(text).render(variables_map.is_object() ? variables_map
                                                                          : Json::object());
  } catch (const std::exception& e) {
    std::throw_with_nested(
        qorv_core::ValueError(class_name() + " " + jinja_env_text() +
                              ": Failed to format Jinja template: " + error_text(e)));
  }
}

// This parses without searching for the forbidden patterns, so a template can list its keys here
// and still be refused by _render_template.
KeySet JinjaFormatStrategy::extract_keys(std::optional<std::string_view> template_text) const {
  if (!template_text || template_text->empty()) return {};
  try {
    auto names = jinja::find_undeclared_variables(jinja_env_->parse(*template_text));
    return KeySet(names.begin(), names.end());
  } catch (const std::exception& e) {
    std::throw_with_nested(qorv_core::ValueError(
        class_name() + ": Failed to extract keys from Jinja template: " + error_text(e)));
  }
}

}  // namespace qorv_inference::prompt_builder::format_strategy
