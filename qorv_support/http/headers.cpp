/*
 * Implements the case-insensitive header list, the texts of the error kinds and the checks on
 * caller values that go into a request. Lookups scan the entries in wire order with `iequals`, so
 * duplicates stay separate until `set` or `remove` touches them. The checks return silently or
 * throw InvalidRequestValue; `check_header` joins the token table for names with the line-break
 * scan for values.
 */
#include "qorv_support/http/headers.hpp"

#include <algorithm>
#include <array>

#include "qorv_support/http/error.hpp"

namespace qorv_support::http {

// Folds ASCII letters only and independently of the locale; bytes from 0x80 up must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The first match keeps its stored spelling and place. With A:1, B:2, a:3 in the list, setting "a"
// to 4 leaves A:4, B:2.
void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return iequals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
}

std::size_t Headers::remove(std::string_view name) {
  auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
  return before - entries_.size();
}

// The view points into the stored entry, so it must not be used after the list has been changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

// Values come in wire order, and the result is empty when the name is absent. The views depend on
// the list just as in `get`.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::CONNECT_ERROR:
      return "ConnectError";
    case ErrorKind::CONNECT_TIMEOUT:
      return "ConnectTimeout";
    case ErrorKind::READ_ERROR:
      return "ReadError";
    case ErrorKind::READ_TIMEOUT:
      return "ReadTimeout";
    case ErrorKind::WRITE_ERROR:
      return "WriteError";
    case ErrorKind::WRITE_TIMEOUT:
      return "WriteTimeout";
    case ErrorKind::POOL_TIMEOUT:
      return "PoolTimeout";
    case ErrorKind::REMOTE_PROTOCOL_ERROR:
      return "RemoteProtocolError";
    case ErrorKind::LOCAL_PROTOCOL_ERROR:
      return "LocalProtocolError";
    case ErrorKind::CLOSE_ERROR:
      return "CloseError";
    case ErrorKind::PROXY_ERROR:
      return "ProxyError";
    case ErrorKind::UNSUPPORTED_PROTOCOL:
      return "UnsupportedProtocol";
    case ErrorKind::INVALID_URL:
      return "InvalidURL";
    case ErrorKind::TOO_MANY_REDIRECTS:
      return "TooManyRedirects";
    case ErrorKind::STREAM_CONSUMED:
      return "StreamConsumed";
    case ErrorKind::RESPONSE_TOO_LARGE:
      return "ResponseTooLarge";
    case ErrorKind::CLIENT_CLOSED:
      return "ClientClosed";
    case ErrorKind::DECODING_ERROR:
      return "DecodingError";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compilers warn when a new kind lacks its case.
  return "Error";
}

namespace {
// RFC 9110 tchar, looked up instead of searched: every header of every request passes here.
constexpr std::array<bool, 256> TOKEN_CHARS = [] {
  // The table is computed at compile time. Entries that are not set stay false, among them those
  // for all bytes from 0x80 up.
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool has_line_break_or_nul(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}
}  // namespace

bool is_header_token(std::string_view s) {
  if (s.empty()) return false;
  // The loop variable has to be unsigned: where char is signed, a byte from 0x80 up would give a
  // negative index.
  for (unsigned char c : s) {
    if (!TOKEN_CHARS[c]) return false;
  }
  return true;
}

void check_field_value(std::string_view field, std::string_view value) {
  if (has_line_break_or_nul(value)) {
    throw InvalidRequestValue("Invalid value of " + std::string(field) +
                              ": it contains a CR, LF or NUL character");
  }
}

// The name is checked before the value, so the message about a bad value can quote a name that is
// known to be a token.
void check_header(std::string_view name, std::string_view value) {
  if (!is_header_token(name)) {
    // A name with CR or LF is not echoed either: it would split the message it is shown in.
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      throw InvalidRequestValue("Invalid header name: it contains a CR, LF or NUL character");
    }
    throw InvalidRequestValue("Invalid header name '" + std::string(name) + "'");
  }
  // The field's description is spelt out only for the message of a bad value.
  if (has_line_break_or_nul(value)) {
    // This call throws without exception, as it repeats the test that has just succeeded.
    check_field_value("header '" + std::string(name) + "'", value);
  }
}

// Stricter than `check_field_value`: every byte below 0x20 and DEL are refused, so a tab fails
// too, while a space (0x20) and non-ASCII bytes pass.
void check_url_text(std::string_view field, std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      throw InvalidRequestValue("Invalid value of " + std::string(field) +
                                ": it contains a control character (CR, LF, NUL, ...)");
    }
  }
}

}  // namespace qorv_support::http
