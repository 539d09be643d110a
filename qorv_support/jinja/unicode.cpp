/*
 * Works on UTF-8 strings one code point at a time to provide Python-style case conversion, case
 * tests, stripping and splitting. Nearly everything goes through utf8_decode, which moves a byte
 * position forward and yields U+FFFD for bytes it can't decode. The case converters share one
 * decode, map and append loop, while the strip and split routines decode only to find byte
 * boundaries and then slice the original text. ASCII case is handled inline, and ICU supplies the
 * rest.
 */
#include "qorv_support/jinja/unicode.hpp"

#include <unicode/uchar.h>

#include "qorv_support/json/py_space.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_support::jinja {

// Requires pos < text.size(), as the first byte is read unchecked. Each path advances pos by at
// least one, which is what lets the callers' loops terminate.
char32_t utf8_decode(std::string_view text, std::size_t& pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int extra = 0;
  char32_t cp = 0;
  if ((c & 0xe0) == 0xc0) {
    extra = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    // A stray continuation byte or invalid lead consumes one byte, so decoding can resume at the
    // next.
    ++pos;
    return 0xfffd;
  }
  // pos + extra is the index of the last byte needed, so a sequence cut off by the end of the text
  // stops here before any read past it.
  if (pos + static_cast<std::size_t>(extra) >= text.size()) {
    ++pos;
    return 0xfffd;
  }
  for (int i = 1; i <= extra; ++i) {
    auto cc = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
    if ((cc & 0xc0) != 0x80) {
      ++pos;
      return 0xfffd;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3f);
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) { qorv_support::json::detail::append_utf8(out, cp); }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Counts the bytes that are not continuation bytes, so nothing needs decoding.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::vector<std::size_t> utf8_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.push_back(pos);
    utf8_decode(text, pos);
  }
  // The closing entry lets code point i span out[i] to out[i + 1], even for the last one; empty
  // text gives just {0}.
  out.push_back(text.size());
  return out;
}

bool py_isspace(char32_t cp) {
  return json::py_isspace(cp);
}

namespace {

// Calls f once per code point in text order, which the stateful lambdas below depend on. Since f
// returns a single code point, a mapping can't expand into several.
template <typename F>
std::string map_code_points(std::string_view text, F f) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_decode(text, pos);
    utf8_append(out, f(cp));
  }
  return out;
}

char32_t to_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
}
char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}
bool is_cased_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_isUUppercase(static_cast<UChar32>(cp)) || u_isULowercase(static_cast<UChar32>(cp)) ||
         u_istitle(static_cast<UChar32>(cp));
}

}  // namespace

std::string py_upper(std::string_view text) { return map_code_points(text, to_upper); }
std::string py_lower(std::string_view text) { return map_code_points(text, to_lower); }

std::string py_title(std::string_view text) {
  bool previous_cased = false;
  return map_code_points(text, [&](char32_t cp) {
    char32_t out = previous_cased ? to_lower(cp)
                                  : (cp < 0x80 ? to_upper(cp) : static_cast<char32_t>(u_totitle(static_cast<UChar32>(cp))));
    // Tests the input character, not the converted one. An uncased character restarts a word, so
    // "it's" becomes "It'S".
    previous_cased = is_cased_letter(cp);
    return out;
  });
}

std::string py_capitalize(std::string_view text) {
  bool first = true;
  return map_code_points(text, [&](char32_t cp) {
    char32_t out = first ? (cp < 0x80 ? to_upper(cp) : static_cast<char32_t>(u_totitle(static_cast<UChar32>(cp))))
                         : to_lower(cp);
    first = false;
    return out;
  });
}

namespace {
// One letter of the opposite case fails at once. Uncased characters are skipped, but at least one
// letter of the wanted case is needed, so "A1" passes as upper while "1" and empty text don't.
bool case_check(std::string_view text, bool want_upper) {
  bool cased = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_decode(text, pos);
    bool up = cp < 0x80 ? (cp >= 'A' && cp <= 'Z') : u_isUUppercase(static_cast<UChar32>(cp));
    bool low = cp < 0x80 ? (cp >= 'a' && cp <= 'z') : u_isULowercase(static_cast<UChar32>(cp));
    if (want_upper ? low : up) return false;
    if (want_upper ? up : low) cased = true;
  }
  return cased;
}
}  // namespace

bool py_isupper(std::string_view text) { return case_check(text, true); }
bool py_islower(std::string_view text) { return case_check(text, false); }

// A null chars means strip whitespace; otherwise chars is a set of code points, not a prefix or
// suffix. The result is a view into text, so it must not outlive that storage.
std::string_view py_strip(std::string_view text, const std::string* chars, bool left, bool right) {
  auto strip_me = [&](char32_t cp) {
    if (chars == nullptr) return py_isspace(cp);
    std::size_t p = 0;
    while (p < chars->size()) {
      if (utf8_decode(*chars, p) == cp) return true;
    }
    return false;
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end) {
      std::size_t p = begin;
      char32_t cp = utf8_decode(text, p);
      if (!strip_me(cp)) break;
      begin = p;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
      std::size_t p = start;
      char32_t cp = utf8_decode(text, p);
      if (!strip_me(cp)) break;
      end = start;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> py_split(std::string_view text, const std::string* sep, long maxsplit) {
  std::vector<std::string> out;
  if (sep != nullptr) {
    std::size_t pos = 0;
    // A negative maxsplit means no limit. With "," and maxsplit 1, "a,b,c" gives "a" and "b,c".
    while (maxsplit < 0 || static_cast<long>(out.size()) < maxsplit) {
      std::size_t hit = text.find(*sep, pos);
      if (hit == std::string_view::npos) break;
      out.emplace_back(text.substr(pos, hit - pos));
      pos = hit + sep->size();
    }
    // The remainder is added even when empty, so a trailing separator yields a final empty string.
    out.emplace_back(text.substr(pos));
    return out;
  }
  std::size_t pos = 0;
  auto skip_space = [&]() {
    while (pos < text.size()) {
      std::size_t p = pos;
      if (!py_isspace(utf8_decode(text, p))) break;
      pos = p;
    }
  };
  // Skipping leading whitespace here, and runs of it after each word, means this mode produces no
  // empty fields; blank text returns an empty vector.
  skip_space();
  while (pos < text.size()) {
    if (maxsplit >= 0 && static_cast<long>(out.size()) >= maxsplit) {
      // Once the limit is reached, the rest keeps its inner spacing and loses only trailing
      // whitespace: " a b  c " with maxsplit 1 gives "a" and "b  c".
      std::string_view rest = py_strip(text.substr(pos), nullptr, false, true);
      out.emplace_back(rest);
      return out;
    }
    std::size_t start = pos;
    while (pos < text.size()) {
      std::size_t p = pos;
      if (py_isspace(utf8_decode(text, p))) break;
      pos = p;
    }
    out.emplace_back(text.substr(start, pos - start));
    skip_space();
  }
  return out;
}

}  // namespace qorv_support::jinja
