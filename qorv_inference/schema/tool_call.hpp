// ToolCall: a model's request to run one of the caller's tools.
//
//   qorv_inference::schema::ToolCall call{.id = "call_1", .name = "get_weather",
//                                        .args = {{"city", "Oslo"}}};
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Defines a tool call request when a language model decides to invoke a tool.
struct ToolCall {
  // The identifier the provider gave the call; the answering ToolResult carries it too.
  std::string id{};
  std::string name{};
  // The arguments of the tool call: a mapping.
  qorv_core::Json args = qorv_core::empty_json_object();
  // Opaque provider bytes (for example a signature) sent back with the call.
  std::optional<std::string> data{};

  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const ToolCall&) const;
  // ValueError naming the field when `args` is not a mapping.
  void validate() const;
  std::string repr() const;
  std::string str() const;
};

// "data" is base64 text in the mapping form.
void to_json(qorv_core::Json& j, const ToolCall& v);
// "id", "name" and "args" required.
void from_json(const qorv_core::Json& j, ToolCall& v);
std::ostream& operator<<(std::ostream& os, const ToolCall& v);

}  // namespace qorv_inference::schema
