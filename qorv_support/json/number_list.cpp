#include "qorv_support/json/number_list.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qorv_support::json {

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && json_space(text[at])) ++at;
}

// Whether the number std::from_chars read at [first, last) is also a JSON number. from_chars
// checks the fraction's and the exponent's digits itself; what it takes beyond JSON's grammar
// lies before them: no digit first (".5", "inf", "nan"), a leading zero ("01"), a point with no
// digit after it ("1.", "1.e5").
bool json_number(const char* first, const char* last) {
  if (first < last && *first == '-') ++first;
  if (first == last || !digit(*first)) return false;
  if (*first == '0') {
    ++first;
    if (first < last && digit(*first)) return false;
  } else {
    while (first < last && digit(*first)) ++first;
  }
  if (first < last && *first == '.') return first + 1 < last && digit(first[1]);
  return true;
}

double beyond_range(std::string_view number) {
  const std::string copy(number);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

bool read_number_list(std::string_view text, std::size_t& pos, std::vector<double>& out) {
  std::size_t at = pos;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '[') return false;
  ++at;
  const std::size_t kept = out.size();
  auto fail = [&out, kept] {
    out.resize(kept);
    return false;
  };
  skip_space(text, at);
  if (at < text.size() && text[at] == ']') {
    pos = at + 1;
    return true;
  }
  const char* const begin = text.data();
  const char* const text_end = begin + text.size();
  for (;;) {
    skip_space(text, at);
    // One pass: from_chars finds the number's end, then its start is checked against JSON.
    double value = 0.0;
    const char* const first = begin + at;
    const auto [ptr, ec] = std::from_chars(first, text_end, value);
    if (ec == std::errc::invalid_argument || !json_number(first, ptr)) return fail();
    const std::size_t end = static_cast<std::size_t>(ptr - begin);
    if (ec == std::errc::result_out_of_range) {
      // Below the normal numbers: what strtod gives (a subnormal or zero), as a whole JSON
      // read has it. Past the double range the JSON reader refuses the text, and so does this.
      value = beyond_range(text.substr(at, end - at));
      if (!std::isfinite(value)) return fail();
    } else if (ec != std::errc()) {
      return fail();
    }
    out.push_back(value);
    at = end;
    skip_space(text, at);
    if (at >= text.size()) return fail();
    if (text[at] == ',') {
      ++at;
      continue;
    }
    if (text[at] == ']') {
      pos = at + 1;
      return true;
    }
    return fail();
  }
}

std::size_t skip_value(std::string_view text, std::size_t pos) {
  std::size_t at = pos;
  skip_space(text, at);
  std::size_t depth = 0;
  const std::size_t n = text.size();
  while (at < n) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      while (at < n && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      if (at >= n) return std::string_view::npos;
      ++at;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++at;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return at;  // the end of the enclosing container
      --depth;
      ++at;
    } else if (depth == 0 && (c == ',' || json_space(c))) {
      return at;
    } else {
      ++at;
    }
    if (depth == 0 && (c == '"' || c == ']' || c == '}')) return at;
  }
  return depth == 0 ? at : std::string_view::npos;
}

}  // namespace qorv_support::json
