// Character (code point) offsets of UTF-8 text, for cutting text by characters.
//
//   auto starts = qorv_core::code_point_starts("h\xc3\xa9llo");  // {0, 1, 3, 4, 5, 6}
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qorv_core {

// Byte offset of every code point start, then the text's size. A byte that does not start
// a well-formed sequence counts as one character, so a cut never splits a valid one.
std::vector<std::size_t> code_point_starts(std::string_view text);

}  // namespace qorv_core
