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

// The end of a number in JSON's grammar starting at `at`, or npos.
std::size_t number_end(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  if (at < n && text[at] == '-') ++at;
  if (at >= n) return std::string_view::npos;
  if (text[at] == '0') {
    ++at;
  } else if (digit(text[at])) {
    while (at < n && digit(text[at])) ++at;
  } else {
    return std::string_view::npos;
  }
  if (at < n && text[at] == '.') {
    ++at;
    if (at >= n || !digit(text[at])) return std::string_view::npos;
    while (at < n && digit(text[at])) ++at;
  }
  if (at < n && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < n && (text[at] == '+' || text[at] == '-')) ++at;
    if (at >= n || !digit(text[at])) return std::string_view::npos;
    while (at < n && digit(text[at])) ++at;
  }
  return at;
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
  for (;;) {
    skip_space(text, at);
    const std::size_t end = number_end(text, at);
    if (end == std::string_view::npos) return fail();
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, value);
    if (ec == std::errc::result_out_of_range) {
      // Below the normal numbers: what strtod gives (a subnormal or zero), as a whole JSON
      // read has it. Past the double range the JSON reader refuses the text, and so does this.
      value = beyond_range(text.substr(at, end - at));
      if (!std::isfinite(value)) return fail();
    } else if (ec != std::errc() || ptr != text.data() + end) {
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
