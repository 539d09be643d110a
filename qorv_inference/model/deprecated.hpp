// Deprecated model-name constants: still usable, and the first read in the process logs
// one warning naming the constant, its value and the reason (retirement or replacement).
//
//   #include "qorv_inference/model/lm/xai_lm.hpp"
//   std::string name = qorv_inference::model::lm::XAILM::GROK_4_0709;  // warns once
//   qorv_inference::model::Deprecated::reset_warnings();                // warn again
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qorv_inference::model {

class Deprecated {
 public:
  Deprecated(std::string value, std::string reason)
      : value_(std::move(value)), reason_(std::move(reason)) {}

  // Empties the set of constants already warned about.
  static void reset_warnings();
  // Reason "Retired <Month> <dd>, <yyyy>."
  static Deprecated retired(std::string value, std::chrono::year_month_day retired_on);
  // Reason "Superseded by <replacement>."
  static Deprecated superseded(std::string value, std::string replacement);
  // Same reason as superseded: preview models have no wording of their own.
  static Deprecated preview(std::string value, std::string replacement);

  // Binds the descriptor to "<owner>.<attribute>", the key of its once-only warning.
  void bind(std::string_view owner, std::string_view attribute);
  // A read: the model name, after warning on the logger `owner_module` unless this
  // qualified name has warned already. An unbound descriptor warns on every read.
  const std::string& get(std::string_view owner_module) const;

  const std::string& value() const noexcept { return value_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string value_;
  std::string reason_;
  std::string name_;
};

// A plain model-name constant.
class ModelName {
 public:
  constexpr explicit ModelName(std::string_view value) : value_(value) {}
  constexpr std::string_view value() const noexcept { return value_; }
  constexpr operator std::string_view() const noexcept { return value_; }
  operator std::string() const { return std::string(value_); }
  friend constexpr bool operator==(const ModelName& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string_view value_;
};

// A deprecated model-name constant: every read goes through its descriptor. A literal type:
// built at start-up, the constants cost every including unit their initialisation code.
class DeprecatedModelName {
 public:
  // The day a retired model stops answering.
  struct RetiredOn {
    int year;
    unsigned month;
    unsigned day;
  };
  constexpr DeprecatedModelName(std::string_view value, RetiredOn retired_on,
                                std::string_view owner, std::string_view attribute,
                                std::string_view module)
      : value_(value),
        owner_(owner),
        attribute_(attribute),
        module_(module),
        retired_on_(retired_on) {}
  constexpr DeprecatedModelName(std::string_view value, std::string_view replacement,
                                std::string_view owner, std::string_view attribute,
                                std::string_view module)
      : value_(value),
        replacement_(replacement),
        owner_(owner),
        attribute_(attribute),
        module_(module) {}
  std::string value() const;
  operator std::string() const { return value(); }
  // The descriptor itself (no warning).
  Deprecated descriptor() const;

 private:
  std::string_view value_;
  std::string_view replacement_{};
  std::string_view owner_;
  std::string_view attribute_;
  std::string_view module_;
  RetiredOn retired_on_{};
};

}  // namespace qorv_inference::model

// Generators for the constant classes: a table macro TABLE(PLAIN, RETIRED, SUPERSEDED)
// lists rows PLAIN(NAME, "value"), RETIRED(NAME, "value", year, month, day) and
// SUPERSEDED(NAME, "value", replacement); QORV_MODEL_NAME_CLASS turns it into a class.
#define QORV_MN_PLAIN_(NAME, value) static constexpr ::qorv_inference::model::ModelName NAME{value};
#define QORV_MN_RETIRED_(NAME, value, y, m, d)                                                    \
  static constexpr ::qorv_inference::model::DeprecatedModelName NAME{                             \
      value, ::qorv_inference::model::DeprecatedModelName::RetiredOn{y, m, d}, CLASS_NAME, #NAME, \
      MODULE};
#define QORV_MN_SUPERSEDED_(NAME, value, replacement)                 \
  static constexpr ::qorv_inference::model::DeprecatedModelName NAME{ \
      value, std::string_view(replacement), CLASS_NAME, #NAME, MODULE};
#define QORV_MN_NAME_(NAME, ...) std::string_view{#NAME},

#define QORV_MODEL_NAME_CLASS(Class, module, TABLE)              \
  struct Class {                                                 \
    static constexpr std::string_view CLASS_NAME = #Class;       \
    static constexpr std::string_view MODULE = module;           \
    TABLE(QORV_MN_PLAIN_, QORV_MN_RETIRED_, QORV_MN_SUPERSEDED_) \
    /* The constant names in definition order. */                \
    static constexpr std::string_view CONSTANT_NAMES[] = {       \
        TABLE(QORV_MN_NAME_, QORV_MN_NAME_, QORV_MN_NAME_)};     \
  };
