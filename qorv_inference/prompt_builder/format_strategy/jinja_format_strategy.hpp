// JinjaFormatStrategy: prompt templates in the Jinja2 syntax, rendered by the sandboxed
// engine of qorv_support/jinja. The restricted environment (the default) takes single braces
// around variables: "Hello {name}".
//
//   namespace fs = qorv_inference::prompt_builder::format_strategy;
//   fs::JinjaFormatStrategy s;  // restricted
//   auto contents = s.format("{% if vip %}Dear {% endif %}{name}",
//                            qorv_core::Json{{"vip", true}, {"name", "Ann"}});
//   fs::JinjaFormatStrategy d(qorv_inference::schema::JinjaEnvType::JINJA_DEFAULT);  // {{ name }}
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_inference/prompt_builder/format_strategy/format_strategy.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_support::jinja {
class Environment;
}

namespace qorv_inference::prompt_builder::format_strategy {

// A JinjaEnvType, data (the texts "restricted" / "jinja_default", or a mapping of
// environment options; anything else is refused), or a ready environment used unchanged.
using JinjaEnvironmentArg = std::variant<schema::JinjaEnvType, qorv_core::Json,
                                         std::shared_ptr<qorv_support::jinja::Environment>>;

}  // namespace qorv_inference::prompt_builder::format_strategy

// A held environment left empty reads as RESTRICTED, the strategy's own default.
template <>
struct qorv_core::OptionHolderEmpty<
    qorv_inference::prompt_builder::format_strategy::JinjaEnvironmentArg> {
  static qorv_inference::prompt_builder::format_strategy::JinjaEnvironmentArg make();
};

namespace qorv_inference::prompt_builder::format_strategy {

inline constexpr std::array<std::string_view, 6> JINJA_DEFAULT_BLACKLISTED_FILTERS = {
    "attr", "escape", "forceescape", "safe", "tojson", "xmlattr"};
// The globals of every sanitized environment, each bound to the built-in of that name.
inline constexpr std::array<std::string_view, 9> JINJA_DEFAULT_SAFE_GLOBALS = {
    "range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"};
inline constexpr std::array<std::string_view, 10> JINJA_DANGEROUS_PATTERNS = {
    R"(__[a-zA-Z_]+__)", R"(import\s+)",   R"(from\s+.*\s+import)", R"(eval\s*\()",
    R"(exec\s*\()",      R"(open\s*\()",   R"(compile\s*\()",       R"(getattr\s*\()",
    R"(setattr\s*\()",   R"(delattr\s*\()"};
inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_START_STRING = "{";
inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_END_STRING = "}";
extern const std::set<std::string, std::less<>> ALLOWED_JINJA_BOOL_PARAMS;
extern const std::set<std::string, std::less<>> ALLOWED_JINJA_STR_PARAMS;
extern const std::set<std::string, std::less<>> ALLOWED_JINJA_ENV_PARAMS;

class JinjaFormatStrategy : public BasePromptFormattingStrategy {
 public:
  // ValueError "Invalid Jinja environment: <value>" for an environment of no accepted kind;
  // the errors of create_custom_environment unchanged.
  // Overloads, not default arguments: those built the environment variant in every unit.
  // Without an environment, RESTRICTED.
  explicit JinjaFormatStrategy();
  explicit JinjaFormatStrategy(JinjaEnvironmentArg environment);
  explicit JinjaFormatStrategy(JinjaEnvironmentArg environment, const TemplateValues& key_defaults);

  // A sanitized environment from a mapping of the allowed options.
  static std::shared_ptr<qorv_support::jinja::Environment> create_custom_environment(
      const qorv_core::Json& env_params);
  // Variables in single braces, block and comment delimiters as the engine's defaults.
  static std::shared_ptr<qorv_support::jinja::Environment> create_default_environment();
  // Filters less the blacklisted ones; globals exactly the safe ones (this environment's
  // own table: environments never share mutable globals).
  static qorv_support::jinja::Environment& _sanitize_environment(qorv_support::jinja::Environment& env);

  std::string _render_template(std::optional<std::string_view> template_text,
                               const TemplateValues& variables_map) const override;
  KeySet extract_keys(std::optional<std::string_view> template_text) const override;
  // ValueError "Template contains dangerous pattern: '<pattern>'" at the first pattern found.
  void _check_dangerous_pattern(std::string_view template_text) const;

  std::string class_name() const override { return "JinjaFormatStrategy"; }
  const qorv_support::jinja::Environment& jinja_env() const { return *jinja_env_; }
  // The environment's text form, as render errors show it.
  std::string jinja_env_text() const;

 private:
  std::shared_ptr<const qorv_support::jinja::Environment> jinja_env_;
};

namespace detail {
// The index of the first dangerous pattern `text` contains (Python re.search with
// IGNORECASE, in linear time), or none.
std::optional<std::size_t> find_dangerous_pattern(std::string_view text);
}  // namespace detail

}  // namespace qorv_inference::prompt_builder::format_strategy
