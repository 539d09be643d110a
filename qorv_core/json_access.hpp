// Python-style reading of JSON data of unknown shape: truthiness and member access that never
// throw, so provider payloads are read the way the system reads its dictionaries.
//
//   qorv_core::Json choice = qorv_core::Json::parse(R"({"finish_reason": "stop"})");
//   bool finished = qorv_core::json_truthy(qorv_core::json_member(choice, "finish_reason"));
#pragma once

#include <string_view>

#include "qorv_core/json.hpp"

namespace qorv_core {

// Python's truth value: null, false, 0, 0.0, "" and empty arrays and objects are false.
bool json_truthy(const Json& value) noexcept;

// The member `key` of `object`, or a null value when `object` is no object or lacks it.
const Json& json_member(const Json& object, std::string_view key) noexcept;
// The member `key` of `object`, or null when `object` is no object or lacks it: for a reader
// to which a member that is present but null differs from a missing one.
const Json* json_find(const Json& object, std::string_view key) noexcept;

}  // namespace qorv_core
