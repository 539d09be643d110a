/*
 * Masks and shortens URLs for display. redact_url tries the strict path first: redact_parsed has
 * split_url cut the text into scheme, netloc and path, then rebuilds it with the user information
 * masked. A check that fails on the way throws, and redact_url answers with the purely textual
 * masking of redact_fallback, so a malformed URL gives a result and not an error. truncate_text
 * runs last on either result. The functions share no state; they hand on strings, or views into
 * strings their caller holds.
 */
#include "qorv_inference/schema/_helper.hpp"

#include <arpa/inet.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace qorv_inference::schema {
namespace {

// Signals a rejected URL inside this unit. It derives from std::runtime_error, so the
// std::exception handler in redact_url catches it and switches to the fallback.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Shifts only A-Z and leaves other bytes alone, so the result does not depend on the process
// locale and UTF-8 sequences pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text takes the byte-wise route; anything else goes through ICU. The root locale keeps the
// mapping free of language rules, such as the Turkish one that lower-cases "I" to a dotless i.
std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Characters such as U+2100 expand to "a/c" under NFKC, which would move the host.
void check_netloc(std::string_view netloc) {
  if (netloc.empty() || is_ascii(netloc)) return;
  std::string n;
  // The separators a netloc may rightly hold are taken out first. Any of them found after
  // normalization must then have come from another character expanding, not from the input's own
  // "user:pw@host:80".
  for (char c : netloc) {
    if (c != '@' && c != ':' && c != '#' && c != '?') n += c;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw ParseError("NFKC unavailable");
  const icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(n.data(), static_cast<int32_t>(n.size())));
  const icu::UnicodeString normal = nfkc->normalize(src, status);
  if (U_FAILURE(status)) throw ParseError("NFKC failed");
  if (normal == src) return;
  std::string out;
  normal.toUTF8String(out);
  if (out.find_first_of("/?#@:") != std::string::npos) throw ParseError("netloc changes under NFKC");
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < s.size() && is_ascii_digit(s[j])) ++j;
    const std::size_t len = j - i;
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[i] == '0') return false;
    if (std::stoi(std::string(s.substr(i, len))) > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// Accepts the text between "[" and "]" either as a future-version address or as an IPv6 address
// with an optional zone; returning without a throw means valid.
void check_bracketed_host(std::string_view host) {
  if (host.starts_with('v')) {
    // v<hex>+ "." then at least one character other than a line break.
    std::size_t i = 1;
    while (i < host.size() && std::isxdigit(static_cast<unsigned char>(host[i]))) ++i;
    if (i == 1 || i >= host.size() || host[i] != '.') throw ParseError("IPvFuture address is invalid");
    std::string_view tail = host.substr(i + 1);
    if (tail.empty() || tail.find('\n') != std::string_view::npos) {
      throw ParseError("IPvFuture address is invalid");
    }
    return;
  }
  if (is_ipv4(host)) throw ParseError("An IPv4 address cannot be in brackets");
  std::string_view addr = host;
  // inet_pton takes no zone, so the part from "%" on is checked by itself and cut off:
  // "fe80::1%eth0" is tested as "fe80::1". An empty zone or a second "%" is refused.
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    std::string_view scope = host.substr(pct + 1);
    if (scope.empty() || scope.find('%') != std::string_view::npos) throw ParseError("bad scope");
    addr = host.substr(0, pct);
  }
  in6_addr out{};
  if (inet_pton(AF_INET6, std::string(addr).c_str(), &out) != 1) throw ParseError("not an IP address");
}

struct Parts {
  std::string scheme;
  std::string netloc;
  std::string path;
};

Parts split_url(std::string_view input) {
  // Leading C0 controls and spaces are stripped; tab, CR and LF are removed everywhere.
  std::size_t lead = 0;
  while (lead < input.size() && static_cast<unsigned char>(input[lead]) <= 0x20) ++lead;
  std::string url;
  for (char c : input.substr(lead)) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  Parts p;
  const auto colon = url.find(':');
  // The text before the first colon counts as a scheme only if it starts with a letter and holds
  // nothing but scheme characters; otherwise the colon stays in the text.
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    p.scheme = ascii_lower(std::string_view(url).substr(0, colon));
    url = url.substr(colon + 1);
  }
  if (url.starts_with("//")) {
    const auto delim = url.find_first_of("/?#", 2);
    p.netloc = url.substr(2, delim == std::string::npos ? std::string::npos : delim - 2);
    url = delim == std::string::npos ? std::string() : url.substr(delim);
    const bool open = p.netloc.find('[') != std::string::npos;
    const bool close = p.netloc.find(']') != std::string::npos;
    if (open != close) throw ParseError("Invalid IPv6 URL");
    if (open) {
      std::string_view hp = p.netloc;
      // The last "@" ends the user information, so brackets or an "@" inside a password are not
      // taken for the host.
      if (auto at = hp.rfind('@'); at != std::string_view::npos) hp = hp.substr(at + 1);
      const auto br = hp.find('[');
      std::string_view host;
      if (br != std::string_view::npos) {
        if (br != 0) throw ParseError("Invalid IPv6 URL");
        std::string_view bracketed = hp.substr(br + 1);
        const auto end = bracketed.find(']');
        host = bracketed.substr(0, end);
        if (end != std::string_view::npos) {
          std::string_view port = bracketed.substr(end + 1);
          if (!port.empty() && port[0] != ':') throw ParseError("Invalid IPv6 URL");
        }
      } else {
        host = hp.substr(0, hp.find(':'));
      }
      check_bracketed_host(host);
    }
  }
  if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
  check_netloc(p.netloc);
  p.path = std::move(url);
  return p;
}

// Schemes whose last path segment carries ";parameters".
bool uses_params(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {
      "",     "ftp",   "hdl",   "prospero", "http", "imap", "https", "shttp",
      "rtsp", "rtsps", "rtspu", "sip",      "sips", "mms",  "sftp",  "tel"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
}

// Only the last segment loses its parameters: "/a;x/b;y" becomes "/a;x/b", while "/a;x/b" is
// returned as it is because the search for ";" starts at the last slash.
std::string strip_params(const std::string& path) {
  std::size_t i;
  if (path.find('/') != std::string::npos) {
    i = path.find(';', path.rfind('/'));
    if (i == std::string::npos) return path;
  } else {
    i = path.find(';');
  }
  return path.substr(0, i);
}

// Masks everything between "//" and the last "@" after it.
std::string mask_userinfo(std::string_view url) {
  std::string out(url);
  const auto slashes = out.find("//");
  if (slashes != std::string::npos) {
    const auto at = out.rfind('@');
    if (at != std::string::npos && at > slashes + 1) {
      out = out.substr(0, slashes + 2) + std::string(ASTERISK) + out.substr(at);
    }
  }
  return out;
}

std::string redact_parsed(std::string_view url) {
  Parts p = split_url(url);
  if (p.scheme.empty()) return mask_userinfo(url);
  if (uses_params(p.scheme) && p.path.find(';') != std::string::npos) p.path = strip_params(p.path);

  // The views below point into p.netloc, so that string must stay alive and unmodified until
  // out_netloc is built.
  std::string_view netloc = p.netloc;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  std::string_view hostinfo = netloc;
  // Splitting at the last "@" keeps a password with its own "@" whole: "u:p@ss@host" gives the
  // user information "u:p@ss" and the host "host".
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    const auto c = userinfo.find(':');
    username = userinfo.substr(0, c);
    if (c != std::string_view::npos) password = userinfo.substr(c + 1);
  }
  std::string_view hostname;
  std::string_view port;
  if (auto br = hostinfo.find('['); br != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(br + 1);
    const auto end = bracketed.find(']');
    hostname = bracketed.substr(0, end);
    if (end != std::string_view::npos) {
      std::string_view after = bracketed.substr(end + 1);
      const auto c = after.find(':');
      if (c != std::string_view::npos) port = after.substr(c + 1);
    }
  } else {
    const auto c = hostinfo.find(':');
    hostname = hostinfo.substr(0, c);
    if (c != std::string_view::npos) port = hostinfo.substr(c + 1);
  }

  std::string out_netloc;
  if (!hostname.empty()) {
    // A scoped IPv6 zone keeps its case.
    const auto pct = hostname.find('%');
    out_netloc = unicode_lower(hostname.substr(0, pct));
    if (pct != std::string_view::npos) out_netloc += hostname.substr(pct);
  }
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) throw ParseError("bad port");
    // Leading zeros are skipped but one digit is kept, so "0080" reads as 80 and "000" as 0. The
    // length test runs before std::stoul, which keeps a long run of digits from overflowing it.
    // Port 0 passes the range check but is left out of the result.
    std::size_t digits = 0;
    while (digits + 1 < port.size() && port[digits] == '0') ++digits;
    std::string_view significant = port.substr(digits);
    if (significant.size() > 5 || std::stoul(std::string(significant)) > 65535) {
      throw ParseError("Port out of range 0-65535");
    }
    const unsigned long value = std::stoul(std::string(significant));
    if (value != 0) out_netloc += ":" + std::to_string(value);
  }
  if ((username && !username->empty()) || (password && !password->empty())) {
    out_netloc = std::string(ASTERISK) + "@" + out_netloc;
  }
  return p.scheme + "://" + out_netloc + p.path;
}

// Whatever could not be parsed still loses its credentials, query and fragment.
std::string redact_fallback(std::string_view url) {
  std::string out = mask_userinfo(url);
  if (auto cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  return out;
}

}  // namespace

// Walks the text by UTF-8 lead bytes so a cut never splits a well-formed character. With a limit
// of 2, "héllo" becomes "hé...": the limit counts code points, and the ellipsis comes on top of
// it.
std::string truncate_text(std::string_view value, std::size_t max_length) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    // Tested only while bytes remain, so a text of exactly max_length code points is returned
    // whole. A limit of 0 turns any non-empty text into the ellipsis alone.
    if (chars == max_length) return std::string(value.substr(0, i)) + std::string(ELLIPSIS);
    const auto b = static_cast<unsigned char>(value[i]);
    std::size_t len = 1;
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    // A malformed sequence counts byte by byte.
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= value.size() || (static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++chars;
  }
  return std::string(value);
}

std::string redact_url(std::string_view url, std::size_t max_length) {
  std::string redacted;
  try {
    redacted = redact_parsed(url);
  } catch (const std::exception&) {
    redacted = redact_fallback(url);
  }
  // Shortening has to follow the masking: cut earlier, a long URL could lose its "@", and the user
  // information before it would no longer be recognized.
  return truncate_text(redacted, max_length);
}

}  // namespace qorv_inference::schema
