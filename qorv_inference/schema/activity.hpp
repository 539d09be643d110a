// Activity: one step a producer reports as it happens (a web search, an MCP call), with
// any extra fields the producer gives it.
//
//   namespace schema = qorv_inference::schema;
//   schema::Activity a("mcp_call", {{"server_name", "s"}, {"tool_name", "t"}, {"args", args}});
//   a.to_json();   // {"type": "mcp_call", "server_name": "s", "tool_name": "t", "args": {...}}
#pragma once

#include <ostream>
#include <string>
#include <type_traits>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_inference::schema {

// Base schema for any activity.
class Activity {
 public:
  // The type of activity being performed; free text (ActivityType values by convention).
  std::string type{};

  Activity() = default;
  explicit Activity(std::string type, qorv_core::Json extra = qorv_core::empty_json_object());
  template <typename E>
  requires qorv_core::is_string_enum_v<E>
  explicit Activity(E type, qorv_core::Json extra = qorv_core::empty_json_object())
      : Activity(std::string(qorv_core::enum_text(type)),
                 static_cast<qorv_core::dependent_t<E, qorv_core::Json>&&>(extra)) {}

  // "type" fills `type` (it must be text); every other entry becomes an extra field, in order.
  static Activity from_json(const qorv_core::Json& j);
  // "type" first, then the extra fields in their order.
  qorv_core::Json to_json() const;

  // The extra fields, in the order given.
  const qorv_core::Json& extra() const noexcept { return extra_; }
  // An extra field by name; KeyError when there is none.
  const qorv_core::Json& operator[](std::string_view name) const;
  bool has(std::string_view name) const { return extra_.contains(name); }
  // Adds or replaces an extra field ("type" sets `type`).
  void set(const std::string& name, qorv_core::Json value);

  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const Activity&) const;
  std::string repr() const;
  std::string str() const;

 private:
  qorv_core::Json extra_ = qorv_core::empty_json_object();
};

// Out of line: inline, the assignments built Json's and Activity's moves in every unit.
void to_json(qorv_core::Json& j, const Activity& v);
void from_json(const qorv_core::Json& j, Activity& v);
std::ostream& operator<<(std::ostream& os, const Activity& v);

}  // namespace qorv_inference::schema
