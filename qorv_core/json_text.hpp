// JSON text with Python's errors: json.dumps / json.loads over qorv_support/json. Every JSON
// text from outside (provider bodies, stream events, files, caller input) is read here, with
// a nesting bound, so no deeper value ever reaches a recursive copy, comparison or write.
//
//   std::string body = qorv_core::json_dumps(args);            // {"a": 1}
//   qorv_core::Json v = qorv_core::json_loads(text);  // JSONDecodeError (a ValueError) when not JSON
//   qorv_core::Json w = qorv_core::json_parse_or_discarded(body);  // w.is_discarded() when not JSON
#pragma once

#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_support/json/reader.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_core {

// Text that is not JSON; the message is Python's ("Expecting value: line 1 column 1 (char 0)").
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(const std::string& message, std::string msg, std::size_t pos, std::size_t lineno,
                  std::size_t colno)
      : ValueError(message), msg_(std::move(msg)), pos_(pos), lineno_(lineno), colno_(colno) {}
  std::string class_name() const override { return "JSONDecodeError"; }
  const std::string& msg() const noexcept { return msg_; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t lineno() const noexcept { return lineno_; }
  std::size_t colno() const noexcept { return colno_; }

 private:
  std::string msg_;
  std::size_t pos_, lineno_, colno_;
};

// Arrays and objects nest at most this deep in JSON read from outside; Python's reader stops
// near the same depth with RecursionError. Deeper text is refused with JSONDecodeError
// "Maximum nesting depth of 1000 exceeded".
inline constexpr std::size_t JSON_MAX_DEPTH = 1000;

using qorv_support::json::DumpsOptions;
using qorv_support::json::LoadsOptions;

// json.dumps; ValueError for text that is not UTF-8 or NaN/Infinity with allow_nan off.
std::string json_dumps(const Json& value, const DumpsOptions& options = {});
// json.loads; JSONDecodeError naming the position (and the bound, for too deep a text).
Json json_loads(std::string_view text, const LoadsOptions& options = {});
// json_loads for a reader that treats "not JSON" as a value: a discarded Json when the text is
// not JSON or nests deeper than JSON_MAX_DEPTH; `why`, when given, receives the reason.
Json json_parse_or_discarded(std::string_view text, std::string* why = nullptr);

}  // namespace qorv_core
