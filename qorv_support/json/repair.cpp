/*
 * Reads JSON with common slips by recursive descent over one cursor, i_, which the methods advance
 * as they accept text. parse_value picks a method by the first character, and the containers call
 * it again one level deeper. Whitespace and comments are skipped by the callers, so parse_value
 * must start on the first character of a value. Numbers are only delimited here and then handed to
 * the strict reader. Each failure throws ParseError with a position in the whole text.
 */
#include "qorv_support/json/repair.hpp"

#include <limits>
#include <string>

#include "qorv_support/json/chars.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_support::json {
namespace {
using detail::hex_value;
using detail::is_digit;
using detail::is_ws;

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
// The '-' lets an unquoted key such as content-type through as one name; it also makes match_word
// refuse null-1.
bool is_ident(char c) {
  return is_ident_start(c) || is_digit(c) || c == '-';
}
class LenientParser {
 public:
  LenientParser(std::string_view text, const LenientOptions& options) : s_(text), opt_(options) {}

  Json parse_document() {
    // A leading byte order mark is stepped over, yet error positions still count it as one
    // character.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    skip();
    Json value = parse_value(0);
    skip();
    if (i_ != s_.size()) fail("Extra data");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& msg) const { fail_at(msg, i_); }

  [[noreturn]] void fail_at(const std::string& msg, std::size_t byte) const {
    std::size_t pos = 0, lineno = 1, line_start = 0;
    bool newline = false;
    for (std::size_t k = 0; k < byte && k < s_.size(); ++k) {
      const auto b = static_cast<unsigned char>(s_[k]);
      if ((b & 0xc0) == 0x80) continue;
      if (b == '\n') {
        ++lineno;
        line_start = pos;
        newline = true;
      }
      ++pos;
    }
    throw ParseError(msg, pos, lineno, newline ? pos - line_start : pos + 1, byte);
  }

  bool at_end() const { return i_ >= s_.size(); }

  // Whitespace and comments.
  void skip() {
    while (!at_end()) {
      if (is_ws(s_[i_])) {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        while (!at_end() && s_[i_] != '\n') ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        const auto close = s_.find("*/", i_ + 2);
        if (close == std::string_view::npos) fail("Unterminated comment");
        i_ = close + 2;
      } else {
        return;
      }
    }
  }

  // Takes the word only when no identifier character follows: "nullable" is not null with
  // something left over. The cursor moves only on a match, so alternatives can be tried in turn.
  bool match_word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    const std::size_t after = i_ + word.size();
    if (after < s_.size() && is_ident(s_[after])) return false;
    i_ = after;
    return true;
  }

  Json parse_value(std::size_t depth) {
    if (at_end()) fail("Expecting value");
    const char c = s_[i_];
    if (c == '{') return parse_object(depth + 1);
    if (c == '[') return parse_array(depth + 1);
    if (c == '"' || c == '\'') return Json(parse_string());
    if (c == '-' || is_digit(c)) return parse_number();
    if (match_word("null") || match_word("None")) return Json(nullptr);
    if (match_word("true") || match_word("True")) return Json(true);
    if (match_word("false") || match_word("False")) return Json(false);
    if (match_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    if (match_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
    fail("Expecting value");
  }

  void enter(std::size_t depth) const {
    if (depth > opt_.max_depth) {
      fail("Maximum nesting depth of " + std::to_string(opt_.max_depth) + " exceeded");
    }
  }

  Json parse_object(std::size_t depth) {
    enter(depth);
    ++i_;
    Json obj = Json::object();
    while (true) {
      skip();
      // Also reached after a trailing comma. A text that ends after a key or its colon is not
      // closed but fails.
      if (at_end()) return obj;  // left open at the end: closed here
      if (s_[i_] == '}') {
        ++i_;
        return obj;
      }
      std::string key;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        key = parse_string();
      } else if (is_ident_start(s_[i_])) {
        const std::size_t start = i_;
        while (!at_end() && is_ident(s_[i_])) ++i_;
        key = std::string(s_.substr(start, i_ - start));
      } else {
        fail("Expecting property name enclosed in double quotes");
      }
      skip();
      if (at_end() || s_[i_] != ':') fail("Expecting ':' delimiter");
      ++i_;
      skip();
      // The value is parsed before obj[key] is looked up. A repeated key keeps its first place and
      // takes the last value.
      obj[key] = parse_value(depth);
      skip();
      if (at_end()) return obj;
      if (s_[i_] == '}') {
        ++i_;
        return obj;
      }
      if (s_[i_] != ',') fail("Expecting ',' delimiter");
      // The loop goes back to the check for '}', which is what admits a trailing comma; two commas
      // in a row fail as a missing key.
      ++i_;
    }
  }

  Json parse_array(std::size_t depth) {
    enter(depth);
    ++i_;
    Json arr = Json::array();
    while (true) {
      skip();
      if (at_end()) return arr;
      if (s_[i_] == ']') {
        ++i_;
        return arr;
      }
      // A comma where a value should stand, as in "[,]", fails inside parse_value.
      arr.push_back(parse_value(depth));
      skip();
      if (at_end()) return arr;
      if (s_[i_] == ']') {
        ++i_;
        return arr;
      }
      if (s_[i_] != ',') fail("Expecting ',' delimiter");
      ++i_;
    }
  }

  // `at` is the first digit, not the 'u' as in the strict reader, and bad digits throw here
  // instead of returning -1.
  unsigned read_hex4(std::size_t at) const {
    if (at + 4 > s_.size()) fail_at("Invalid \\uXXXX escape", at);
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s_[at + k]);
      if (h < 0) fail_at("Invalid \\uXXXX escape", at);
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  std::string parse_string() {
    // Only the same quote closes the string; the other kind is ordinary text inside it.
    const char quote = s_[i_];
    const std::size_t start = i_;
    ++i_;
    std::string out;
    while (true) {
      if (at_end()) fail_at("Unterminated string starting at", start);
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        return out;
      }
      if (c != '\\') {
        // Decoding moves a copy of the cursor, so on failure i_ still points at the bad byte for
        // the message.
        std::size_t k = i_;
        if (detail::decode_utf8(s_, k) < 0) fail("Invalid UTF-8 in string");
        out.append(s_.substr(i_, k - i_));  // raw control characters are kept as they are
        i_ = k;
        continue;
      }
      if (i_ + 1 >= s_.size()) fail_at("Unterminated string starting at", start);
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = read_hex4(i_);
          i_ += 4;
          if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
            const unsigned low = read_hex4(i_ + 2);
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              i_ += 6;
            }
          }
          // A lone surrogate cannot be stored as UTF-8: it becomes U+FFFD.
          if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
          detail::append_utf8(out, cp);
          break;
        }
        default:
          // The cursor is already past the escape; two back is the backslash.
          fail_at("Invalid \\escape", i_ - 2);
      }
    }
  }

  Json parse_number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (match_word("Infinity")) return Json(-std::numeric_limits<double>::infinity());
    }
    // Gathers a loose token without checking its grammar. A sign belongs to it only right after an
    // 'e', so "1-2" stops at the '-'. The first character is a digit or '-', so looking one back
    // stays inside the text.
    while (!at_end() &&
           (is_digit(s_[i_]) || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' ||
            ((s_[i_] == '+' || s_[i_] == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
      ++i_;
    }
    // The strict reader decides what the token means (integers of any size, floats).
    try {
      return loads(s_.substr(start, i_ - start));
    } catch (const ParseError& e) {
      // The strict reader's position counts from the start of the token, so the error is thrown
      // anew with the document's position. "1." and "01" come back as extra data and are reported
      // as a missing value.
      fail_at(e.msg() == kIntegerTooLarge ? e.msg() : std::string("Expecting value"), start);
    }
  }

  std::string_view s_;
  const LenientOptions& opt_;
  std::size_t i_ = 0;
};

}  // namespace

Json loads_lenient(std::string_view text, const LenientOptions& options) {
  return LenientParser(text, options).parse_document();
}

}  // namespace qorv_support::json
