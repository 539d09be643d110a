// A lenient JSON reader for model output: standard JSON, plus the slips language models
// commonly make, repaired on the way in.
//
//   qorv_support::json::Json v =
//       qorv_support::json::loads_lenient("{'name': 'Ada', tags: ['x',], ok: True}");
//   // {"name": "Ada", "tags": ["x"], "ok": true}
//   qorv_support::json::loads_lenient(R"({"a": 1} {"b": 2})");  // ParseError: "Extra data"
#pragma once

#include <cstddef>
#include <string_view>

#include "qorv_support/json/errors.hpp"
#include "qorv_support/json/reader.hpp"

namespace qorv_support::json {

struct LenientOptions {
  std::size_t max_depth = 1000;
};

// One value and nothing after it but whitespace and comments. Besides standard JSON it
// accepts: // and /* */ comments; trailing commas; single-quoted strings; raw control
// characters (line breaks, tabs) inside strings; identifier keys without quotes; Python's
// True, False and None; NaN, Infinity and -Infinity; containers left open at the end of the
// text (closed there). Anything else, and more than one value, throws ParseError.
Json loads_lenient(std::string_view text, const LenientOptions& options = {});

}  // namespace qorv_support::json
