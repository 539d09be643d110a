// Python's repr of a text and of bytes, for messages that quote values as Python prints
// them (the layers above build their value reprs on these).
//
//   std::string quoted = qorv_support::json::str_repr("it's");   // "it's" in double quotes
//   std::string bytes = qorv_support::json::bytes_repr("a\n\x01");  // b'a\n\x01'
#pragma once

#include <string>
#include <string_view>

namespace qorv_support::json {

// repr(str): Python's quote choice, escapes and str.isprintable rules. A byte that is not
// UTF-8 shows as \xNN.
std::string str_repr(std::string_view text);
void append_str_repr(std::string& out, std::string_view text);
// repr(bytes): b'...', printable ASCII as itself, the rest as \t, \n, \r or \xNN.
std::string bytes_repr(std::string_view bytes);

}  // namespace qorv_support::json
