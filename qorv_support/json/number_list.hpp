// Reads a JSON array of numbers straight into doubles, with no JSON tree in between: the
// numbers of an embedding answer are most of its bytes.
//
//   std::vector<double> v;
//   std::size_t at = 0;
//   bool ok = qorv_support::json::read_number_list("[0.5, -1e-3, 2]", at, v);  // at == 15
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qorv_support::json {

// At `pos` (whitespace before the "[" allowed): an array whose elements are all JSON numbers.
// On success appends them to `out` (each the double nearest to its text, as a correctly
// rounded reader gives it), moves `pos` past the "]" and returns true. Otherwise returns
// false with `pos` unchanged and `out` as it was: another element kind, a number outside
// JSON's grammar or past the double range, or an array cut short.
bool read_number_list(std::string_view text, std::size_t& pos, std::vector<double>& out);

// The end of the JSON value starting at `pos` (whitespace before it allowed), found by its
// brackets and strings alone: what lies between is not checked. npos when the text ends
// first.
std::size_t skip_value(std::string_view text, std::size_t pos);

inline bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace qorv_support::json
