// String enumerations: an enum class with a table of member texts, conversions and JSON.
//
//   QORV_STRING_ENUM(TruncateSide, RIGHT, "RIGHT", LEFT, "LEFT");
//
//   std::string text = to_string(TruncateSide::LEFT);                       // "LEFT"
//   TruncateSide side = qorv_core::enum_from_string<TruncateSide>("LEFT");  // else ValueError
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/preprocessor.hpp"

#define QORV_ENUM_MEMBER_(name, text) name,
#define QORV_ENUM_ENTRY_(name, text) std::pair{Self::name, std::string_view{text}},
#define QORV_ENUM_TEXT_(name, text) std::string_view{text},

// Declares `enum class Name` in the current namespace, with the ADL hooks the generic
// helpers below use. Arguments: pairs of MEMBER, "text".
// The hooks read a plain array of the texts, a member's value being its index; the table of
// pairs is a template, built only by a unit that uses the generic helpers.
#define QORV_STRING_ENUM(Name, ...)                                                        \
  enum class Name { QORV_PP_FOR_EACH_PAIR(QORV_ENUM_MEMBER_, __VA_ARGS__) };               \
  template <typename Self>                                                                 \
    requires std::is_same_v<Self, Name>                                                    \
  constexpr auto qorv_enum_table(Self) {                                                   \
    return std::array{QORV_PP_FOR_EACH_PAIR(QORV_ENUM_ENTRY_, __VA_ARGS__)};               \
  }                                                                                        \
  constexpr std::string_view qorv_enum_name(Name) { return #Name; }                        \
  inline constexpr std::string_view qorv_enum_texts_##Name[] = {                           \
      QORV_PP_FOR_EACH_PAIR(QORV_ENUM_TEXT_, __VA_ARGS__)};                                \
  inline std::string to_string(Name v) {                                                   \
    return std::string(::qorv_core::detail::enum_text_at(                                  \
        qorv_enum_texts_##Name, std::size(qorv_enum_texts_##Name), static_cast<std::size_t>(v))); \
  }                                                                                        \
  inline void to_json(::qorv_core::Json& j, Name v) {                                      \
    ::qorv_core::detail::enum_to_json(                                                     \
        j, ::qorv_core::detail::enum_text_at(qorv_enum_texts_##Name,                       \
                                             std::size(qorv_enum_texts_##Name),            \
                                             static_cast<std::size_t>(v)));                \
  }                                                                                        \
  inline void from_json(const ::qorv_core::Json& j, Name& v) {                             \
    v = static_cast<Name>(::qorv_core::detail::enum_index_from_json(                       \
        #Name, qorv_enum_texts_##Name, std::size(qorv_enum_texts_##Name), j));             \
  }

namespace qorv_core::detail {
constexpr std::string_view enum_text_at(const std::string_view* texts, std::size_t count,
                                        std::size_t index) {
  return index < count ? texts[index] : std::string_view{};
}
// Out of line: the conversion from a text instantiates JSON's constructors.
void enum_to_json(Json& j, std::string_view text);
// The index of the first of `texts` equal to the value; ValueError naming it otherwise.
std::size_t enum_index_from_string(std::string_view type_name, const std::string_view* texts,
                                   std::size_t count, std::string_view text);
std::size_t enum_index_from_json(std::string_view type_name, const std::string_view* texts,
                                 std::size_t count, const Json& j);
}  // namespace qorv_core::detail

namespace qorv_core {

template <typename E, typename = void>
struct is_string_enum : std::false_type {};
template <typename E>
struct is_string_enum<E, std::void_t<decltype(qorv_enum_table(E{}))>> : std::true_type {};
template <typename E>
inline constexpr bool is_string_enum_v = is_string_enum<E>::value;

template <typename E>
constexpr std::string_view enum_type_name() {
  return qorv_enum_name(E{});
}

template <typename E>
constexpr std::string_view enum_text(E v) {
  for (const auto& [member, text] : qorv_enum_table(E{})) {
    if (member == v) return text;
  }
  return {};
}

// Every member, in declaration order.
template <typename E>
std::vector<E> enum_members() {
  std::vector<E> out;
  for (const auto& entry : qorv_enum_table(E{})) out.push_back(entry.first);
  return out;
}

// Every member's text, in declaration order.
template <typename E>
std::vector<std::string> enum_values() {
  std::vector<std::string> out;
  for (const auto& entry : qorv_enum_table(E{})) out.emplace_back(entry.second);
  return out;
}

template <typename E>
std::optional<E> enum_try_from_string(std::string_view text) {
  for (const auto& [member, t] : qorv_enum_table(E{})) {
    if (t == text) return member;
  }
  return std::nullopt;
}

namespace detail {
[[noreturn]] void throw_invalid_enum_value(std::string_view type_name, std::string_view value_repr,
                                           const std::vector<std::string>& values);
std::string repr_for_enum_error(const Json& value);

// The conversions below look texts up out of line, so a unit instantiates only a table per enum.
template <typename E>
inline constexpr auto enum_table_v = qorv_enum_table(E{});
template <typename E>
inline constexpr auto enum_texts_v = [] {
  std::array<std::string_view, enum_table_v<E>.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = enum_table_v<E>[i].second;
  return out;
}();

}  // namespace detail

// The member whose text is `text`; ValueError naming the value and the valid ones otherwise.
template <typename E>
E enum_from_string(std::string_view text) {
  const auto& texts = detail::enum_texts_v<E>;
  return detail::enum_table_v<E>[detail::enum_index_from_string(enum_type_name<E>(), texts.data(),
                                                                texts.size(), text)]
      .first;
}

template <typename E>
E enum_from_json(const Json& j) {
  const auto& texts = detail::enum_texts_v<E>;
  return detail::enum_table_v<E>[detail::enum_index_from_json(enum_type_name<E>(), texts.data(),
                                                              texts.size(), j)]
      .first;
}

// validate_enum: returns when `text` is the value of a member of E, throws ValueError otherwise.
template <typename E>
void validate_enum(std::string_view text) {
  (void)enum_from_string<E>(text);
}
template <typename E>
void validate_enum(E) {}

}  // namespace qorv_core
