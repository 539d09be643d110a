// Frees a JSON value bottom-up, cheaper than its destructor.
//
//   #include "qorv_support/json/reader.hpp"
//   qorv_support::json::Json answer = qorv_support::json::loads(R"({"choices": [{"index": 0}]})");
//   qorv_support::json::release(answer);  // answer is null now
//
// nlohmann's destructor moves every node of a container it destroys onto a heap stack
// first, so that no depth can exhaust the call stack: a move per node and an allocation per
// container. A value of bounded depth is cheaper taken apart in place, each container emptied
// before it is freed; parts deeper than the bound are left to the destructor.
#pragma once

#include <nlohmann/json.hpp>

namespace qorv_support::json {

using Json = nlohmann::ordered_json;

// Leaves `value` null.
void release(Json& value) noexcept;

}  // namespace qorv_support::json
