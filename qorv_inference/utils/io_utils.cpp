/*
 * Decides whether a text is base64 media or plain text. base64_to_bytes decodes strictly, detects
 * the MIME type of the decoded bytes and matches it against shell-style patterns; a text that
 * fails a step comes back as the original string. The other overloads only convert their argument
 * and forward to it. Patterns are split into tokens first, then matched with backtracking over the
 * stars.
 */
#include "qorv_inference/utils/io_utils.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/attachment/mime_detection.hpp"
#include "qorv_support/crypto/base64.hpp"

namespace qorv_inference::utils {

const std::vector<std::string> DEFAULT_BASE64_ALLOWED_MIMETYPES = {"image/*", "audio/*", "video/*"};
namespace {

const qorv_core::Logger& logger() {
  static const auto log = qorv_core::LoggerManager().get_logger("qorv_inference.utils.io_utils");
  return log;
}

// One token of a shell-style pattern.
struct GlobToken {
  enum Kind { LITERAL, ANY, STAR, SET } kind;
  char literal = 0;
  bool negated = false;
  std::vector<std::pair<char, char>> ranges{};  // inclusive
};

std::vector<GlobToken> tokenize(std::string_view p) {
  std::vector<GlobToken> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      // "**" matches what "*" does, so a run of stars becomes one token.
      if (out.empty() || out.back().kind != GlobToken::STAR) out.push_back({GlobToken::STAR});
    } else if (c == '?') {
      out.push_back({GlobToken::ANY});
    } else if (c == '[') {
      // As Python finds the set's end: a leading "!" and a leading "]" belong to the set.
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '!') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      // Without a closing bracket the "[" stands for itself and the scan goes on with the next
      // character, so "[ab" is three literals. "[]" ends up here too, its "]" being taken as a
      // member.
      if (j >= p.size()) {
        out.push_back({GlobToken::LITERAL, '['});
        continue;
      }
      GlobToken set{GlobToken::SET};
      std::size_t k = i + 1;
      if (p[k] == '!') {
        set.negated = true;
        ++k;
      }
      for (; k < j; ++k) {
        // A "-" makes a range only between two members: "[a-c]" is a to c, while in "[a-]" both
        // characters stand for themselves. A reversed range adds nothing, so "[c-a]" matches no
        // character.
        if (k + 2 < j && p[k + 1] == '-') {
          if (p[k] <= p[k + 2]) set.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          set.ranges.emplace_back(p[k], p[k]);
        }
      }
      out.push_back(std::move(set));
      i = j;
    } else {
      out.push_back({GlobToken::LITERAL, c});
    }
  }
  return out;
}

bool token_matches(const GlobToken& t, char c) {
  switch (t.kind) {
    case GlobToken::LITERAL:
      return t.literal == c;
    case GlobToken::ANY:
      return true;
    case GlobToken::SET: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (c >= lo && c <= hi) in = true;
      }
      return in != t.negated;
    }
    case GlobToken::STAR:
      return false;
  }
  return false;
}

}  // namespace

namespace detail {

std::optional<std::string> b64decode_strict(std::string_view text) {
  return qorv_support::crypto::try_base64_decode(text, qorv_support::crypto::Base64Mode::strict);
}

bool fnmatch(std::string_view name, std::string_view pattern) {
  const auto tokens = tokenize(pattern);
  std::size_t t = 0, n = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].kind == GlobToken::STAR) {
      star_t = t++;
      star_n = n;
    } else if (t < tokens.size() && token_matches(tokens[t], name[n])) {
      ++t;
      ++n;
    } else if (star_t) {
      // Mismatch after a star: let that star take one more character and retry. For "aab" and
      // "*ab", the "b" token fails on the second "a", so matching restarts there and succeeds.
      // Only the latest star needs this, as a longer match of an earlier one could gain nothing.
      t = *star_t + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == GlobToken::STAR) ++t;
  return t == tokens.size();
}

}  // namespace detail

std::variant<std::string, DecodedBytes> base64_to_bytes(
    std::string_view value, const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  try {
    auto decoded = detail::b64decode_strict(value);
    if (!decoded) {
      logger().debug("Value is not valid base64, returning original string.");
      return std::string(value);
    }
    if (!allowed_mimetypes) return DecodedBytes{std::move(*decoded)};
    // Short words can be valid base64 ("word" decodes to three bytes), so the detected type
    // decides. An empty list of patterns accepts nothing, unlike no list.
    const std::string mime = schema::attachment::detail::magic_mime_type(*decoded);
    if (!mime.empty()) {
      for (const auto& pattern : *allowed_mimetypes) {
        if (detail::fnmatch(mime, pattern)) return DecodedBytes{std::move(*decoded)};
      }
    }
    return std::string(value);
  } catch (const qorv_core::CancelledError&) {
    // Cancellation must reach the caller, not turn into a returned string.
    throw;
  } catch (const std::exception& e) {
    logger().error("Unexpected error while decoding base64: %s", std::string(e.what()));
    return std::string(value);
  }
}

std::variant<std::string, DecodedBytes> base64_to_bytes(
    const std::string& value, const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  return base64_to_bytes(std::string_view(value), allowed_mimetypes);
}

// Keeps a string literal from being ambiguous between the other overloads. `value` must not be
// null, and it ends at its first zero byte.
std::variant<std::string, DecodedBytes> base64_to_bytes(
    const char* value, const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  return base64_to_bytes(std::string_view(value), allowed_mimetypes);
}

std::variant<std::string, DecodedBytes> base64_to_bytes(
    const qorv_core::Json& value,
    const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  // Thrown outside the guarded block of the main overload, so the caller does get this error.
  if (!value.is_string()) throw qorv_core::ValueError("Input must be a string.");
  return base64_to_bytes(std::string_view(value.get_ref<const std::string&>()), allowed_mimetypes);
}

}  // namespace qorv_inference::utils
