// Errors of the JSON reader and writer. Plain std exceptions: qorv_support/ knows nothing of
// the SDK's error kinds, callers map these where a Python-like error is wanted.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qorv_support::json {

// The text is not JSON. `what()` reads like Python's JSONDecodeError:
// "Expecting value: line 1 column 1 (char 0)"; positions count code points.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string msg, std::size_t pos, std::size_t lineno, std::size_t colno,
             std::size_t byte_offset);
  // The message without the position ("Expecting value").
  const std::string& msg() const noexcept { return msg_; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t lineno() const noexcept { return lineno_; }
  std::size_t colno() const noexcept { return colno_; }
  std::size_t byte_offset() const noexcept { return byte_offset_; }

 private:
  std::string msg_;
  std::size_t pos_, lineno_, colno_, byte_offset_;
};

// The message of the ParseError for an integer literal beyond the double range (about
// 1.8e308), at the literal's first character. Smaller integers past 64 bits read as the
// nearest double.
inline constexpr const char* kIntegerTooLarge = "Integer too large to convert to float";

// A value cannot be written: a string that is not UTF-8, or NaN/Infinity with
// `allow_nan` off (Python raises ValueError for both).
class EncodeError : public std::runtime_error {
 public:
  explicit EncodeError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace qorv_support::json
