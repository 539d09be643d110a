// Regular expressions with Python `re` semantics for str patterns (PCRE2, Unicode classes,
// always under a match limit).
//
//   qorv_core::PyRegex re(R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))");
//   re.findall("Hello {name}");   // {"name"}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_core {

// Groups of one match: index 0 is the whole match; a group that took no part is absent.
using RegexGroups = std::vector<std::optional<std::string>>;

class PyRegex {
 public:
  // Throws qorv_core::ValueError when the pattern does not compile.
  explicit PyRegex(std::string_view pattern);
  ~PyRegex();
  PyRegex(PyRegex&&) noexcept;
  PyRegex& operator=(PyRegex&&) noexcept;
  PyRegex(const PyRegex&) = delete;
  PyRegex& operator=(const PyRegex&) = delete;

  // The pattern as given.
  const std::string& pattern() const noexcept { return pattern_; }
  // re.match: a match that begins at the start of `text`.
  std::optional<RegexGroups> match(std::string_view text) const;
  // re.search: the first match anywhere.
  std::optional<RegexGroups> search(std::string_view text) const;
  // re.findall: every non-overlapping match, as group 1 when the pattern has groups
  // (absent groups as ""), else the whole match. Only one-group patterns are supported
  // for the grouped form.
  std::vector<std::string> findall(std::string_view text) const;

 private:
  std::optional<RegexGroups> run(std::string_view text, std::size_t start, bool anchored) const;

  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_core
