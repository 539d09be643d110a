#include "qorv_support/sse/parser.hpp"

#include <cstring>

namespace qorv_support::sse {
namespace {

constexpr char BOM[] = "\xEF\xBB\xBF";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
    p += 8;
    n -= 8;
  }
  while (n--)
    if (static_cast<unsigned char>(*p++) & 0x80) return false;
  return true;
}

// The UTF-8 decoder of the Encoding standard, writing U+FFFD for each maximal invalid subpart.
// Returns false (and leaves `out` alone) when `s` is already valid.
bool repair_utf8(std::string_view s, std::string& out) {
  if (is_ascii(s)) return false;
  std::string fixed;
  bool changed = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      fixed.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    unsigned needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    if (needed == 0) {
      fixed.append(REPLACEMENT);
      changed = true;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    unsigned seen = 0;
    while (seen < needed && j < n) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == needed) {
      fixed.append(s.substr(i, j - i));
    } else {
      // The bytes consumed so far form one invalid subpart; the byte that broke it is read anew.
      fixed.append(REPLACEMENT);
      changed = true;
    }
    i = j;
  }
  if (!changed) return false;
  out = std::move(fixed);
  return true;
}

bool parse_digits(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

// Index of the first CR or LF at or after `i`, or s.size().
std::size_t find_line_end(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  for (; i < n; ++i) {
    char c = p[i];
    if (c == '\n' || c == '\r') return i;
  }
  return n;
}

}  // namespace

void Parser::check_size(std::size_t pending) const {
  if (pending > options_.max_event_bytes)
    throw EventTooLarge("server-sent event exceeds " + std::to_string(options_.max_event_bytes) +
                        " bytes");
}

void Parser::feed(std::string_view bytes, std::vector<Event>& out) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  if (!started_) {
    while (i < n && bom_seen_ < 3 && bytes[i] == BOM[bom_seen_]) {
      ++bom_seen_;
      ++i;
    }
    if (bom_seen_ < 3 && i == n) return;  // still could be a byte order mark
    started_ = true;
    // A partial match was ordinary text after all.
    if (bom_seen_ < 3) line_.assign(BOM, bom_seen_);
  }
  if (after_cr_ && i < n) {
    after_cr_ = false;
    if (bytes[i] == '\n') ++i;
  }
  while (i < n) {
    std::size_t j = find_line_end(bytes, i);
    if (j == n) {
      check_size(line_.size() + (n - i) + data_.size());
      line_.append(bytes.substr(i));
      break;
    }
    if (line_.empty()) {
      process_line(bytes.substr(i, j - i), out);
    } else {
      line_.append(bytes.substr(i, j - i));
      process_line(line_, out);
      line_.clear();
    }
    if (bytes[j] == '\r') {
      if (j + 1 < n) {
        if (bytes[j + 1] == '\n') ++j;
      } else {
        after_cr_ = true;
      }
    }
    i = j + 1;
  }
}

void Parser::process_line(std::string_view line, std::vector<Event>& out) {
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // comment, often a keep-alive
  std::string repaired;
  if (repair_utf8(line, repaired)) line = repaired;

  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    check_size(data_.size() + value.size() + 1);
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    std::uint64_t ms;
    if (parse_digits(value, ms)) {
      retry_ = ms;
      block_retry_ = ms;
    }
  }
  // Any other field is ignored.
}

void Parser::dispatch(std::vector<Event>& out) {
  auto retry = block_retry_;
  block_retry_.reset();
  if (data_.empty()) {
    event_type_.clear();
    return;
  }
  data_.pop_back();  // the "\n" after the last data line
  Event& e = out.emplace_back();
  if (!event_type_.empty()) e.event = std::move(event_type_);
  e.data = std::move(data_);
  e.id = last_event_id_;
  e.retry = retry;
  event_type_.clear();
  data_.clear();
}

std::optional<Event> Parser::pending_event() const {
  if (!line_.empty() || data_.empty()) return std::nullopt;
  Parser rest = *this;
  std::vector<Event> out;
  rest.dispatch(out);
  return std::move(out.front());
}

bool Parser::incomplete() const noexcept {
  return !line_.empty() || !data_.empty() || (!started_ && bom_seen_ > 0);
}

}  // namespace qorv_support::sse
