// Inlining of a schema's own references: each object holding "$ref" is replaced by the part of
// the same document the reference points to, for consumers that take no references at all.
//
//   nlohmann::ordered_json schema = nlohmann::ordered_json::parse(
//       R"({"properties":{"p":{"$ref":"#/$defs/P"}},"$defs":{"P":{"type":"string"}}})");
//   nlohmann::ordered_json flat = qorv_support::json_schema::inline_refs(schema);
//   // {"properties":{"p":{"type":"string"}}}: the top-level "$defs" is dropped
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qorv_support::json_schema {

// A reference that cannot be inlined; the message names it.
class RefError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Every "$ref" object replaced by its target (members beside "$ref" are ignored, as JSON
// Reference has it), recursively; the top-level "$defs" is left out, deeper ones stay.
// Only references within the document ("#", "#/json/pointer") are followed. RefError for a
// reference that points outside the document, to nothing, or back into itself (a recursive
// schema has no finite inlined form).
nlohmann::ordered_json inline_refs(const nlohmann::ordered_json& schema);

}  // namespace qorv_support::json_schema
