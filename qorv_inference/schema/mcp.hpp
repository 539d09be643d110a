// MCPCall: one call of a tool on a remote MCP server, made by the provider for the model.
//
//   qorv_inference::schema::MCPCall call{.id = "mcp_1", .server_name = "docs",
//                                        .tool_name = "search", .args = {{"q", "retry"}},
//                                        .output = "3 results"};
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Defines an MCP call.
struct MCPCall {
  std::string id{};
  std::string server_name{};
  std::string tool_name{};
  qorv_core::Json args = qorv_core::empty_json_object();
  // None when the tool gave no output (unlike an empty text).
  std::optional<std::string> output{};

  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const MCPCall&) const;
  void validate() const;
  std::string repr() const;
  std::string str() const;
};

void to_json(qorv_core::Json& j, const MCPCall& v);
// Undeclared keys are dropped.
void from_json(const qorv_core::Json& j, MCPCall& v);
std::ostream& operator<<(std::ostream& os, const MCPCall& v);

}  // namespace qorv_inference::schema
