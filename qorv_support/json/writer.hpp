// JSON text exactly as Python's json.dumps writes it, and the compact canonical form.
//
//   namespace json = qorv_support::json;
//   json::Json v = {{"a", 1.0}};
//   std::string text = json::dumps(v);                                    // {"a": 1.0}
//   std::string pretty = json::dumps(v, {.indent = 2, .sort_keys = true});
//   std::string compact = json::dumps_compact(v);  // {"a":1.0}, raw UTF-8, NaN/Infinity words
//   std::string body;
//   json::dump_wire(v, body);  // {"a":1.0} appended, as a request body is sent
//   json::Json tools = json::prewritten(json::dumps_compact(json::Json::array()));
//   json::dump_wire(json::Json{{"tools", tools}}, body);  // {"tools":[]} appended
//   json::dump_wire(json::Json{{"tools", json::prewritten_view(tools)}}, body);  // the same
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_support/json/errors.hpp"

namespace qorv_support::json {

using Json = nlohmann::ordered_json;

// Python's `indent`: a number of spaces (zero or less: new lines only) or a text.
struct Indent {
  Indent(int spaces) : text(spaces > 0 ? std::string(static_cast<size_t>(spaces), ' ') : "") {}
  Indent(std::string s) : text(std::move(s)) {}
  Indent(const char* s) : text(s) {}
  std::string text;
};

struct DumpsOptions {
  bool ensure_ascii = true;
  bool allow_nan = true;
  std::optional<Indent> indent{};
  // (item separator, key separator); default (", ", ": "), or (",", ": ") with an indent.
  std::optional<std::pair<std::string, std::string>> separators{};
  bool sort_keys = false;
};

// json.dumps(value, **options). Throws EncodeError for a string that is not UTF-8 (naming
// the byte and the value's path) and for NaN/Infinity when allow_nan is off.
std::string dumps(const Json& value, const DumpsOptions& options = {});

// No whitespace, raw UTF-8, NaN/Infinity words, keys in insertion order; the form of
// json.dumps(value, separators=(",", ":"), ensure_ascii=False).
std::string dumps_compact(const Json& value);

// The compact form the SDK's request bodies go out in, byte for byte what nlohmann's dump()
// writes: no whitespace, keys in insertion order, raw UTF-8, shortest round-trip floats, NaN
// and infinities as null. Appends to `out`. EncodeError names the byte of text that is not
// UTF-8 within its string.
void dump_wire(const Json& value, std::string& out);

// A part of request bodies written once and sent with many: dump_wire appends `wire_text` as
// it is (it must be what dump_wire wrote), so a copy of the value is one byte copy, not a
// tree. Held as bytes of a subtype of its own; every other writer refuses it as bytes.
Json prewritten(std::string_view wire_text);
// A prewritten value or a view of one (below).
bool is_prewritten(const Json& value) noexcept;
// The length of the text a prewritten value or a view writes.
std::size_t prewritten_size(const Json& value) noexcept;

// A value that dump_wire writes as the prewritten `source` is written, without a copy of its
// text: a copy of the view is a copy of a pointer. The owner of `source` keeps it alive and
// unchanged for as long as the view, or any copy of it, may be written. Given a view, a copy
// of it; given anything else, std::invalid_argument.
Json prewritten_view(const Json& source);

// True when the two are the same at every node: the same types (1, 1u and 1.0 differ, which
// `==` takes for equal), values (floats bit for bit) and members in the same order; so what is
// written of one stands for the other.
bool identical(const Json& a, const Json& b) noexcept;

// repr(float): shortest text that reads back to the same double; "1.0", "1e+16",
// "1e-05", "nan", "inf", "-inf".
std::string float_repr(double value);

// A string as a JSON string literal, quotes included.
std::string quote(std::string_view text, bool ensure_ascii = true);

}  // namespace qorv_support::json
