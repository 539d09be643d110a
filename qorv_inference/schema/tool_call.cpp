/*
 * Gives tool calls, tool results and thinking blocks their printed forms and their conversion to
 * and from JSON. For each record one helper lists the printable fields, and both text forms use
 * it, so a new field has to be added there as well as to the two JSON functions. Each reader fills
 * a fresh record and moves it into the target last, so a failed read changes nothing.
 */
#include "qorv_inference/schema/tool_call.hpp"

#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_record.hpp"
#include "qorv_inference/schema/thinking.hpp"
#include "qorv_inference/schema/tool_result.hpp"

// The three content records of a conversation besides texts and attachments.
namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {
detail::Printout tool_call_fields(const ToolCall& v) {
  detail::Printout p;
  p.add("id", py_repr(v.id)).add("name", py_repr(v.name)).add("args", py_repr(v.args));
  // The data is raw bytes rather than text, so it goes through bytes_repr instead of the text form
  // used for the other fields.
  p.add("data", v.data ? detail::bytes_repr(*v.data) : "None");
  return p;
}
detail::Printout tool_result_fields(const ToolResult& v) {
  detail::Printout p;
  p.add("id", py_repr(v.id)).add("output", py_repr(v.output));
  return p;
}
detail::Printout thinking_fields(const Thinking& v) {
  detail::Printout p;
  p.add("id", py_repr(v.id)).add("thinking", py_repr(v.thinking)).add("type", py_repr(v.type));
  p.add("data", py_repr(v.data));
  return p;
}
}  // namespace

// Meant for calls built by hand, since args is a general JSON value that could just as well hold a
// list or a number. The JSON reader does not call this and relies on read_mapping for the same
// rule.
void ToolCall::validate() const {
  if (!args.is_object()) {
    detail::throw_field_error("ToolCall", "args",
                              "Input should be a valid dictionary, got " + py_repr(args));
  }
}
std::string ToolCall::repr() const {
  return tool_call_fields(*this).repr("ToolCall");
}
std::string ToolCall::str() const {
  return tool_call_fields(*this).str();
}

void to_json(Json& j, const ToolCall& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["args"] = v.args;
  // JSON strings must be valid Unicode, which arbitrary bytes need not be, hence the base64. A
  // call without data writes an explicit null rather than leaving the key out.
  j["data"] = v.data ? Json(attachment::detail::b64encode(*v.data)) : Json(nullptr);
}

void from_json(const Json& j, ToolCall& v) {
  detail::require_mapping("ToolCall", j);
  ToolCall out;
  // The trailing true marks a field as required; the readers without it accept a missing key.
  detail::read_text("ToolCall", j, "id", out.id, true);
  detail::read_text("ToolCall", j, "name", out.name, true);
  detail::read_mapping("ToolCall", j, "args", out.args, true);
  std::optional<std::string> data;
  detail::read_optional_text("ToolCall", j, "data", data);
  if (data) {
    try {
      // The text is decoded back to raw bytes here, undoing the encoding in to_json. A decoding
      // error is reported against the "data" field of the call.
      out.data = attachment::detail::b64decode(*data);
    } catch (const qorv_core::Exception& e) {
      detail::throw_field_error("ToolCall", "data", e.message());
    }
  }
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const ToolCall& v) {
  return os << v.str();
}

std::string ToolResult::repr() const {
  return tool_result_fields(*this).repr("ToolResult");
}
std::string ToolResult::str() const {
  return tool_result_fields(*this).str();
}

void to_json(Json& j, const ToolResult& v) {
  j = Json{{"id", v.id}, {"output", v.output}};
}

void from_json(const Json& j, ToolResult& v) {
  detail::require_mapping("ToolResult", j);
  ToolResult out;
  detail::read_text("ToolResult", j, "id", out.id, true);
  detail::read_text("ToolResult", j, "output", out.output, true);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const ToolResult& v) {
  return os << v.str();
}

std::string Thinking::repr() const {
  return thinking_fields(*this).repr("Thinking");
}
std::string Thinking::str() const {
  return thinking_fields(*this).str();
}

void to_json(Json& j, const Thinking& v) {
  j = Json{{"id", v.id}, {"thinking", v.thinking}, {"type", v.type}, {"data", v.data}};
}

void from_json(const Json& j, Thinking& v) {
  detail::require_mapping("Thinking", j);
  Thinking out;
  // Without the required flag, a missing key leaves the empty default in place, so an empty
  // mapping gives an empty block.
  detail::read_text("Thinking", j, "id", out.id);
  detail::read_text("Thinking", j, "thinking", out.thinking);
  detail::read_text("Thinking", j, "type", out.type);
  detail::read_text("Thinking", j, "data", out.data);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const Thinking& v) {
  return os << v.str();
}

bool ToolCall::operator==(const ToolCall&) const = default;

}  // namespace qorv_inference::schema
