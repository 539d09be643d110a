// Meta-validation of JSON Schema Draft 2020-12 documents.
//
//   if (auto message = qorv_support::json_schema::check_schema(schema)) {
//     // *message is the Python validator's own, e.g. for {"type": 5}:
//     // "5 is not valid under any of the given schemas"
//   }
//
// The answer matches Python's Draft202012Validator.check_schema: a schema is valid when
// it conforms to the 2020-12 meta-schema (all of its vocabularies), and the message is that
// of the first error the validator raises. "format" is not asserted. Instances are not
// validated here. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qorv_support::json_schema {

// nullopt when `schema` is a valid Draft 2020-12 schema, else the validator's message.
std::optional<std::string> check_schema(const nlohmann::ordered_json& schema);

// Whether `value` is of the JSON Schema type `type`, as the validator judges it (an integral
// float is an integer; a boolean is no number); none when `type` names no type.
std::optional<bool> is_of_type(const nlohmann::ordered_json& value, std::string_view type);

}  // namespace qorv_support::json_schema
