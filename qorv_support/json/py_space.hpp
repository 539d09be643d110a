// Python's notion of white space (str.isspace, str.strip() without arguments) on UTF-8 text.
//
//   qorv_support::json::py_is_blank(" \t\u3000");   // true: nothing left after strip()
#pragma once

#include <string_view>

namespace qorv_support::json {

// Whether Python's str.isspace() holds for this one code point.
bool py_isspace(char32_t cp) noexcept;

// Whether `text` is empty once Python's strip() has removed white space from both ends.
// Bytes that are not UTF-8 count as text.
bool py_is_blank(std::string_view text) noexcept;

}  // namespace qorv_support::json
