// UTF-8 helpers: templates index, slice and measure texts by code point, as Python does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_support::jinja {

// Decodes the code point at `pos` and advances it; a broken sequence yields U+FFFD.
char32_t utf8_decode(std::string_view text, std::size_t& pos);
void utf8_append(std::string& out, char32_t cp);
bool is_ascii(std::string_view text);
std::size_t utf8_length(std::string_view text);
// Byte offsets of every code point, plus the end offset.
std::vector<std::size_t> utf8_offsets(std::string_view text);
// Python's str.isspace for one code point.
bool py_isspace(char32_t cp);

std::string py_upper(std::string_view text);
std::string py_lower(std::string_view text);
std::string py_title(std::string_view text);
std::string py_capitalize(std::string_view text);
bool py_isupper(std::string_view text);
bool py_islower(std::string_view text);

// str.strip and friends; `chars` null means white space.
std::string_view py_strip(std::string_view text, const std::string* chars, bool left, bool right);
// str.split; null `sep` splits on runs of white space.
std::vector<std::string> py_split(std::string_view text, const std::string* sep, long maxsplit);

}  // namespace qorv_support::jinja
