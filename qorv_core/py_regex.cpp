/*
 * Compiles a Python-style pattern once with PCRE2 and runs it against texts, returning the matched
 * pieces as copied strings. The constructor passes the pattern through translate, then keeps the
 * compiled code, the match limits and the group count in Impl. match and search share run, while
 * findall loops over the text itself. Matching only reads Impl, since each attempt gets match data
 * of its own.
 */
#include "qorv_core/py_regex.hpp"

// Must come before pcre2.h, which needs the unit width; 8 makes the pcre2_ names work on bytes, so
// the offsets below are byte offsets.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {
namespace {

// Python's str.isspace() set, which is what `\s` means in a str pattern; PCRE2's own
// Unicode \s differs (it lacks U+001C..U+001F and has U+180E).
constexpr std::string_view kPySpace =
    R"(\t\n\x0b\x0c\r\x1c-\x1f\x20\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029})"
    R"(\x{202f}\x{205f}\x{3000})";

// Rewrites the escapes whose Python meaning PCRE2 does not share.
std::string translate(std::string_view pattern) {
  // in_class decides the form of the space set: outside a class `\s+` becomes the set in its own
  // brackets plus `+`, inside one `[\s,]` gets the bare members.
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      // Both characters of an escape are consumed together, so `\[` and `\]` never change
      // in_class, and in `\\s` the s stays a plain letter.
      ++i;
      if (n == 's') {
        if (in_class) {
          out += kPySpace;
        } else {
          out += '[';
          out += kPySpace;
          out += ']';
        }
      } else if (n == 'S' && !in_class) {
        out += "[^";
        out += kPySpace;
        out += ']';
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A leading "]" (after an optional "^") is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    // A backslash that ends the pattern has no partner and is copied here too, which makes PCRE2
    // reject the pattern.
    out += c;
  }
  return out;
}

// Bounds on the backtracking of one pcre2_match call. Exceeding one is an error, raised as
// RuntimeError and not reported as "no match".
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;

}  // namespace

// Both frees accept null, so a constructor that throws before the context exists still cleans up.
struct PyRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t groups = 0;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

PyRegex::PyRegex(std::string_view pattern) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  const std::string translated = translate(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  // Fixes `\n` as the only line end for `.`, `^` and `$`, whatever default the PCRE2 library was
  // built with.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  // PCRE2_MATCH_INVALID_UTF lets texts with malformed bytes be searched; the pattern itself must
  // still be valid UTF-8.
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw qorv_core::ValueError("Invalid regular expression " + std::string(pattern) + ": " +
                                reinterpret_cast<const char*>(buffer));
  }
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
  impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->context, kMatchLimit);
  pcre2_set_depth_limit(impl_->context, kDepthLimit);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from PyRegex has
// no Impl, which matching dereferences, so only assign to it or destroy it.
PyRegex::~PyRegex() = default;
PyRegex::PyRegex(PyRegex&&) noexcept = default;
PyRegex& PyRegex::operator=(PyRegex&&) noexcept = default;

// `anchored` is all that separates match from search: `b` on "ab" gives nullopt when anchored,
// else group 0 = "b".
std::optional<RegexGroups> PyRegex::run(std::string_view text, std::size_t start,
                                        bool anchored) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             start, anchored ? PCRE2_ANCHORED : 0, md, impl_->context);
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, sizeof buffer);
    throw qorv_core::RuntimeError(std::string("Regular expression match failed: ") +
                                  reinterpret_cast<const char*>(buffer));
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // rc is one more than the highest group set. For `(a)|(b)`, "a" gives rc 2 and leaves group 2
  // absent; "b" gives rc 3 with group 1 unset.
  RegexGroups groups(impl_->groups + 1);
  for (uint32_t g = 0; g <= impl_->groups && static_cast<int>(g) < rc; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    groups[g] = std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  }
  pcre2_match_data_free(md);
  return groups;
}

std::optional<RegexGroups> PyRegex::match(std::string_view text) const {
  return run(text, 0, true);
}

std::optional<RegexGroups> PyRegex::search(std::string_view text) const {
  return run(text, 0, false);
}

std::vector<std::string> PyRegex::findall(std::string_view text) const {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // pos may equal the size, so an empty match at the end counts: `a*` on "baa" gives "", "aa", "".
  while (pos <= text.size()) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    // The whole text is passed with an offset, not a substring, so lookbehinds still see the
    // characters before pos.
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               pos, 0, md, impl_->context);
    if (rc < 0) {
      pcre2_match_data_free(md);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      throw qorv_core::RuntimeError("Regular expression match failed");
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t begin = ov[0];
    const std::size_t end = ov[1];
    if (impl_->groups >= 1) {
      out.emplace_back(rc > 1 && ov[2] != PCRE2_UNSET ? text.substr(ov[2], ov[3] - ov[2])
                                                      : std::string_view{});
    } else {
      out.emplace_back(text.substr(begin, end - begin));
    }
    pcre2_match_data_free(md);
    // Resuming at `end` after an empty match would find it again forever. Bytes of the form
    // 10xxxxxx continue a character, so before a two-byte character at offset 0 the step goes to
    // 2.
    if (end == begin) {
      // Step past an empty match by one whole character.
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      pos = next;
    } else {
      pos = end;
    }
  }
  return out;
}

}  // namespace qorv_core
