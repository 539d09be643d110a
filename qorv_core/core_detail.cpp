// Out-of-line error paths of the enumeration and record helpers.
#include "qorv_core/py_repr.hpp"
#include "qorv_core/record.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_core::detail {

// Takes the value already in repr form, so the caller decides how it is quoted, while the valid
// texts are quoted here. With texts a and b the message ends "Valid values are: 'a', 'b'."
void throw_invalid_enum_value(std::string_view type_name, std::string_view value_repr,
                              const std::vector<std::string>& values) {
  std::string valid;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) valid += ", ";
    valid += py_repr(std::string_view(values[i]));
  }
  throw ValueError("Invalid value " + std::string(value_repr) + " for " + std::string(type_name) +
                   ". Valid values are: " + valid + ".");
}

std::string repr_for_enum_error(const Json& value) { return py_repr(value); }

// Being noreturn lets the two index functions below end in this call without returning a value.
[[noreturn]] static void throw_invalid_enum_text(std::string_view type_name,
                                                 const std::string_view* texts, std::size_t count,
                                                 const Json& value) {
  throw_invalid_enum_value(type_name, repr_for_enum_error(value),
                           std::vector<std::string>(texts, texts + count));
}

// Returns the position in `texts`, so the table must list its texts in enumerator order. The match
// is exact, including case, and the first of two equal texts would win.
std::size_t enum_index_from_string(std::string_view type_name, const std::string_view* texts,
                                   std::size_t count, std::string_view text) {
  for (std::size_t i = 0; i < count; ++i) {
    if (texts[i] == text) return i;
  }
  // Wrapped in Json so that an unknown text is shown through the same repr as a value that was not
  // a string.
  throw_invalid_enum_text(type_name, texts, count, Json(text));
}

void enum_to_json(Json& j, std::string_view text) { j = text; }

// Only strings are matched. A number or null is never converted to an index; it throws with its
// repr in the message.
std::size_t enum_index_from_json(std::string_view type_name, const std::string_view* texts,
                                 std::size_t count, const Json& j) {
  if (j.is_string()) {
    return enum_index_from_string(type_name, texts, count, j.get_ref<const std::string&>());
  }
  throw_invalid_enum_text(type_name, texts, count, j);
}

// A value of the wrong shape is a `TypeError`, whereas a bad field inside a mapping, reported
// below, is a `ValueError`. Callers can tell the two apart by type.
void throw_record_not_mapping(std::string_view type_name, const Json& value) {
  throw TypeError(std::string(type_name) + " must be built from a mapping, got " + py_repr(value));
}

void throw_record_field_error(std::string_view type_name, std::string_view field,
                              std::string_view reason) {
  throw ValueError("Invalid field '" + std::string(field) + "' of " + std::string(type_name) + ": " +
                   std::string(reason));
}

}  // namespace qorv_core::detail
