// get_value_repr: a short display text of any value, for printouts of records.
//
//   std::string text = qorv_core::get_value_repr(qorv_core::Json{{"source", "web"}});
//   // "{'source': 'web'}"
#pragma once

#include <cstddef>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"  // overload resolution needs Value complete

namespace qorv_core {

// Longest display text, in characters, before it is cut and "..." appended.
inline constexpr std::size_t VALUE_REPR_MAX_LENGTH = 200;

// Python's repr of the value, cut after VALUE_REPR_MAX_LENGTH characters (never inside
// a character) with "..." appended.
std::string get_value_repr(const Json& value);
// A typed object shows as "<TypeName object>".
std::string get_value_repr(const Value& value);

}  // namespace qorv_core
