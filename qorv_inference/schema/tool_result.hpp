// ToolResult: the answer of one tool, sent back to the model in a user message.
//
//   qorv_inference::schema::ToolResult result{.id = "call_1", .output = "12 degrees"};
#pragma once

#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Defines a tool result to be sent back to the language model.
struct ToolResult {
  // The id of the ToolCall this result answers.
  std::string id{};
  std::string output{};

  bool operator==(const ToolResult&) const = default;
  std::string repr() const;
  std::string str() const;
};

// "id" and "output" required.
void to_json(qorv_core::Json& j, const ToolResult& v);
void from_json(const qorv_core::Json& j, ToolResult& v);
std::ostream& operator<<(std::ostream& os, const ToolResult& v);

}  // namespace qorv_inference::schema
