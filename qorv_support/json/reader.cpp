#include "qorv_support/json/reader.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qorv_support/json/chars.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_support::json {

namespace {
using detail::hex_value;
using detail::is_digit;
using detail::is_ws;
std::string with_position(const std::string& msg, std::size_t pos, std::size_t lineno,
                          std::size_t colno) {
  return msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) + " (char " +
         std::to_string(pos) + ")";
}
}  // namespace

ParseError::ParseError(std::string msg, std::size_t pos, std::size_t lineno, std::size_t colno,
                       std::size_t byte_offset)
    : std::runtime_error(with_position(msg, pos, lineno, colno)),
      msg_(std::move(msg)),
      pos_(pos),
      lineno_(lineno),
      colno_(colno),
      byte_offset_(byte_offset) {}

namespace {

// Members and items of the containers being parsed, innermost last, kept per thread between
// parses: each container is then built at its final size in one allocation instead of
// growing member by member.
struct Scratch {
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;
  // What a parse may leave reserved for the next one.
  static constexpr std::size_t KEPT = 1024;
};
thread_local Scratch scratch;

class Parser {
 public:
  Parser(std::string_view text, const LoadsOptions& options) : s_(text), opt_(options) {}
  ~Parser() {
    // A failed parse leaves its partial containers behind.
    scratch.members.resize(members_base_);
    scratch.items.resize(items_base_);
    if (members_base_ == 0 && scratch.members.capacity() > Scratch::KEPT) {
      scratch.members.clear();
      scratch.members.shrink_to_fit();
    }
    if (items_base_ == 0 && scratch.items.capacity() > Scratch::KEPT) {
      scratch.items.clear();
      scratch.items.shrink_to_fit();
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Json parse_document() {
    validate_utf8();
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data", i_);
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& msg, std::size_t byte) const {
    // Python counts positions in code points; the input is known to be UTF-8 here.
    std::size_t pos = 0;
    std::size_t lineno = 1;
    std::size_t last_newline_pos = 0;
    bool seen_newline = false;
    for (std::size_t k = 0; k < byte && k < s_.size(); ++k) {
      const auto b = static_cast<unsigned char>(s_[k]);
      if ((b & 0xc0) == 0x80) continue;
      if (b == '\n') {
        ++lineno;
        last_newline_pos = pos;
        seen_newline = true;
      }
      ++pos;
    }
    const std::size_t colno = seen_newline ? pos - last_newline_pos : pos + 1;
    throw ParseError(msg, pos, lineno, colno, byte);
  }

  void validate_utf8() {
    std::size_t k = 0;
    while (k < s_.size()) {
      // Answers are mostly ASCII: eight bytes at a time until one has its high bit set.
      while (k + 8 <= s_.size() && (load8(k) & 0x8080808080808080ull) == 0) k += 8;
      if (k >= s_.size()) break;
      const std::size_t start = k;
      if (detail::decode_utf8(s_, k) < 0) {
        static constexpr char HEX[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(s_[start]);
        std::string msg = "Invalid UTF-8 byte 0x";
        msg += HEX[b >> 4];
        msg += HEX[b & 0xf];
        // Positions before the bad byte are well formed, so counting them is sound.
        fail(msg, start);
      }
    }
  }

  std::uint64_t load8(std::size_t at) const {
    std::uint64_t w;
    std::memcpy(&w, s_.data() + at, sizeof w);
    return w;
  }

  // Where the run of plain string bytes from `at` ends: the first quote, backslash or
  // control character, or the end of the text.
  std::size_t string_run_end(std::size_t at) const {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    // The lowest marked byte is the first one in memory only on a little-endian machine.
    while (std::endian::native == std::endian::little && at + 8 <= s_.size()) {
      const std::uint64_t w = load8(at);
      // A zero byte of each xor marks a quote or a backslash; the last term marks bytes
      // below 0x20. A false mark can appear only in a lane above a true one (a borrow
      // starts only at a true one), so the lowest mark, the only one used, is exact.
      const std::uint64_t q = w ^ (ONES * '"');
      const std::uint64_t b = w ^ (ONES * '\\');
      const std::uint64_t marks = ((q - ONES) & ~q) | ((b - ONES) & ~b) | ((w - ONES * 0x20) & ~w);
      if ((marks & HIGH) != 0) {
        return at + static_cast<std::size_t>(std::countr_zero(marks & HIGH) / 8);
      }
      at += 8;
    }
    while (at < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++at;
    }
    return at;
  }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  bool match(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Json parse_value(std::size_t depth) {
    if (i_ >= s_.size()) fail("Expecting value", i_);
    switch (s_[i_]) {
      case '"':
        return Json(parse_string());
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case 'n':
        if (match("null")) return Json(nullptr);
        break;
      case 't':
        if (match("true")) return Json(true);
        break;
      case 'f':
        if (match("false")) return Json(false);
        break;
      case 'N':
        if (opt_.allow_nan && match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (opt_.allow_nan && match("Infinity"))
          return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (opt_.allow_nan && match("-Infinity")) {
          return Json(-std::numeric_limits<double>::infinity());
        }
        return parse_number();
      default:
        if (is_digit(s_[i_])) return parse_number();
        break;
    }
    fail("Expecting value", i_);
  }

  void enter(std::size_t depth) const {
    if (depth > opt_.max_depth) {
      fail("Maximum nesting depth of " + std::to_string(opt_.max_depth) + " exceeded", i_);
    }
  }

  Json parse_object(std::size_t depth) {
    enter(depth);
    ++i_;  // '{'
    Json obj = Json::object();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return obj;
    }
    auto& members = scratch.members;
    const std::size_t first = members.size();
    auto finish = [&] {
      auto& map = obj.get_ref<Json::object_t&>();
      map.reserve(members.size() - first);
      for (std::size_t k = first; k < members.size(); ++k) {
        map.Json::object_t::Container::emplace_back(std::move(members[k].first),
                                                    std::move(members[k].second));
      }
      members.resize(first);
    };
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') {
        fail("Expecting property name enclosed in double quotes", i_);
      }
      std::string key = parse_string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Json value = parse_value(depth);
      // A repeated key keeps its first place and takes the last value.
      std::size_t at = first;
      while (at < members.size() && members[at].first != key) ++at;
      if (at < members.size()) {
        members[at].second = std::move(value);
      } else {
        members.emplace_back(std::move(key), std::move(value));
      }
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        finish();
        return obj;
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  Json parse_array(std::size_t depth) {
    enter(depth);
    ++i_;  // '['
    Json arr = Json::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    auto& items = scratch.items;
    const std::size_t first = items.size();
    while (true) {
      items.push_back(parse_value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        auto& list = arr.get_ref<Json::array_t&>();
        list.reserve(items.size() - first);
        for (std::size_t k = first; k < items.size(); ++k) list.push_back(std::move(items[k]));
        items.resize(first);
        return arr;
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  // Four hex digits after the 'u' at `u_pos`, or -1.
  long read_hex4(std::size_t u_pos) const {
    // Like Python, the four digits must be followed by at least one more character.
    if (u_pos + 5 >= s_.size()) return -1;
    long v = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int h = hex_value(s_[u_pos + k]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  std::string parse_string() {
    const std::size_t begin = i_;  // the opening quote
    ++i_;
    {
      // Most strings have no escape: built from their run in one step.
      const std::size_t run = string_run_end(i_);
      if (run < s_.size() && s_[run] == '"') {
        std::string out(s_.data() + i_, run - i_);
        i_ = run + 1;
        return out;
      }
    }
    std::string out;
    while (true) {
      const std::size_t run = string_run_end(i_);
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) fail("Unterminated string starting at", begin);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", i_);
      const std::size_t backslash = i_;
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
          out += '"';
          continue;
        case '\\':
          out += '\\';
          continue;
        case '/':
          out += '/';
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          fail("Invalid \\escape", backslash);
      }
      const std::size_t u_pos = backslash + 1;
      long cp = read_hex4(u_pos);
      if (cp < 0) fail("Invalid \\uXXXX escape", u_pos);
      i_ = u_pos + 5;
      if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
        const long low = read_hex4(i_ + 1);
        if (low < 0) fail("Invalid \\uXXXX escape", i_ + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          i_ += 6;
        }
      }
      // A lone surrogate has no UTF-8 form; it becomes U+FFFD instead of failing the text.
      if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
      detail::append_utf8(out, static_cast<unsigned long>(cp));
    }
  }

  Json parse_number() {
    const std::size_t start = i_;
    std::size_t k = i_;
    if (s_[k] == '-') ++k;
    if (k >= s_.size() || !is_digit(s_[k])) fail("Expecting value", start);
    if (s_[k] == '0') {
      ++k;
    } else {
      while (k < s_.size() && is_digit(s_[k])) ++k;
    }
    bool is_float = false;
    if (k + 1 < s_.size() && s_[k] == '.' && is_digit(s_[k + 1])) {
      is_float = true;
      k += 2;
      while (k < s_.size() && is_digit(s_[k])) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && is_digit(s_[e])) {
        is_float = true;
        k = e;
        while (k < s_.size() && is_digit(s_[k])) ++k;
      }
    }
    i_ = k;
    const std::string_view text = s_.substr(start, k - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!is_float) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        return Json(i);
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        return Json(u);
      }
      // Past 64 bits: the nearest double, as most JSON readers do. Beyond the double range
      // there is no nearest value; Infinity would be a different number (and not JSON).
      const double d = std::strtod(std::string(text).c_str(), nullptr);
      if (!std::isfinite(d)) fail(kIntegerTooLarge, start);
      return Json(d);
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow gives ±inf and underflow ±0, as Python's float() does.
      d = std::strtod(std::string(text).c_str(), nullptr);
    }
    return Json(d);
  }

  std::string_view s_;
  const LoadsOptions& opt_;
  std::size_t i_ = 0;
  // Where this parse's containers start on the shared scratch stacks.
  const std::size_t members_base_ = scratch.members.size();
  const std::size_t items_base_ = scratch.items.size();
};

}  // namespace

Json loads(std::string_view text, const LoadsOptions& options) {
  return Parser(text, options).parse_document();
}

}  // namespace qorv_support::json
