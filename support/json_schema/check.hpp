// Meta-validation of JSON Schema Draft 2020-12 documents.
//
//   if (auto message = support::json_schema::check_schema(schema)) {
//     // *message reads like Python jsonschema's best-match error, e.g.
//     // "'foo' is not valid under any of the given schemas"
//   }
//
// The answer matches Python's Draft202012Validator.check_schema: a schema is valid when
// it conforms to the 2020-12 meta-schema (all of its vocabularies), and "format" is not
// asserted. Instances are not validated here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace support::json_schema {

// nullopt when `schema` is a valid Draft 2020-12 schema, else the validator's message.
std::optional<std::string> check_schema(const nlohmann::ordered_json& schema);

}  // namespace support::json_schema
