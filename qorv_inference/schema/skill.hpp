// Defines skill-related schemas for LM invokers.
//
//   #include "qorv_inference/schema/native_tool.hpp"
//   namespace schema = qorv_inference::schema;
//   schema::Skill s{.id = "skill_01", .provider = "anthropic", .skill_type = "custom"};
//   auto tool = schema::NativeTool::skill(s);
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Represents a skill in the language model provider.
struct Skill {
  // Unique identifier for the skill returned by the API.
  std::string id{};
  // Display name of the skill provided by the user.
  std::optional<std::string> name{};
  std::string provider{};
  // Free text: not checked against a list of types.
  std::string skill_type{};
  std::optional<std::string> version{};
  qorv_core::Json metadata = qorv_core::empty_json_object();

  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const Skill&) const;
  void validate() const;
  std::string repr() const;
  std::string str() const;
};

// "id", "provider" and "skill_type" required, as text.
void to_json(qorv_core::Json& j, const Skill& v);
void from_json(const qorv_core::Json& j, Skill& v);
std::ostream& operator<<(std::ostream& os, const Skill& v);

}  // namespace qorv_inference::schema
