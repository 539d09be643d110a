// A strict JSON reader with Python's json.loads behaviour and error texts.
//
//   qorv_support::json::Json v = qorv_support::json::loads(R"({"a": [1, 2.5, "x"]})");
//   try {
//     qorv_support::json::loads("[1,]");
//   } catch (const qorv_support::json::ParseError& e) {
//     std::string text = e.what();  // "Expecting value: line 1 column 4 (char 3)"
//   }
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "qorv_support/json/errors.hpp"

namespace qorv_support::json {

using Json = nlohmann::ordered_json;

struct LoadsOptions {
  // NaN, Infinity and -Infinity, which Python's json.loads reads as floats.
  bool allow_nan = true;
  // Deeper nesting fails ("Maximum nesting depth of 1000 exceeded") instead of exhausting
  // the stack; the writer and every recursive copy are safe to this depth.
  std::size_t max_depth = 1000;
};

// One JSON value, surrounded by optional whitespace, and nothing else. A repeated key
// keeps its first position and its last value, like a Python dict.
Json loads(std::string_view text, const LoadsOptions& options = {});

}  // namespace qorv_support::json
