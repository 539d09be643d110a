/*
 * Converts code runs, MCP calls and activities to JSON and printable text, and reads them back.
 * Each type has one helper that lists its fields for both repr() and str(), so the two forms show
 * the same fields in the same order. Reading fills a local record and assigns it at the end, so a
 * failed read leaves the target as it was. Activity also keeps the keys it does not declare, in a
 * mapping held apart from its type field.
 */
#include "qorv_inference/schema/code_exec_result.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/activity.hpp"
#include "qorv_inference/schema/mcp.hpp"

// Code execution results, MCP calls and activities.
namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

// The separator goes before each item except the first, so an empty output gives "[]" and two
// items give "[a, b]" with each item in its own repr form.
std::string output_repr(const std::vector<CodeExecOutput>& output) {
  std::string out = "[";
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i) out += ", ";
    if (const auto* s = std::get_if<std::string>(&output[i])) {
      out += py_repr(*s);
    } else {
      out += detail::attachment_repr(std::get<AttachmentPtr>(output[i]));
    }
  }
  return out + "]";
}

detail::Printout code_fields(const CodeExecResult& v) {
  detail::Printout p;
  p.add("id", py_repr(v.id)).add("code", py_repr(v.code)).add("output", output_repr(v.output));
  return p;
}

detail::Printout mcp_fields(const MCPCall& v) {
  detail::Printout p;
  p.add("id", py_repr(v.id)).add("server_name", py_repr(v.server_name));
  p.add("tool_name", py_repr(v.tool_name)).add("args", py_repr(v.args));
  // An absent output prints as a bare None, while a present one goes through py_repr like the
  // other texts.
  p.add("output", v.output ? py_repr(*v.output) : "None");
  return p;
}

detail::Printout activity_fields(const Activity& v) {
  detail::Printout p;
  p.add("type", py_repr(v.type));
  for (const auto& [k, value] : v.extra().items()) p.add(k, py_repr(value));
  return p;
}

}  // namespace

void CodeExecResult::validate() const {
  for (std::size_t i = 0; i < output.size(); ++i) {
    // The pointer a is null when the item holds text, so that test must come before *a is read. A
    // null attachment in second place is reported as "output.1".
    if (const auto* a = std::get_if<AttachmentPtr>(&output[i]); a && !*a) {
      detail::throw_field_error("CodeExecResult", "output." + std::to_string(i),
                                "an attachment item must not be null");
    }
  }
}

bool CodeExecResult::operator==(const CodeExecResult& other) const {
  if (id != other.id || code != other.code || output.size() != other.output.size()) return false;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Both items must hold the same alternative before std::get below, which would throw if the
    // other side held text. Text against an attachment is therefore unequal, not an error.
    if (output[i].index() != other.output[i].index()) return false;
    if (const auto* a = std::get_if<AttachmentPtr>(&output[i])) {
      // Attachments are compared by the shared helper; the plain variant comparison below is
      // reached only when both items are text.
      if (!detail::attachment_equal(*a, std::get<AttachmentPtr>(other.output[i]))) return false;
    } else if (output[i] != other.output[i]) {
      return false;
    }
  }
  return true;
}

std::string CodeExecResult::repr() const {
  return code_fields(*this).repr("CodeExecResult");
}
std::string CodeExecResult::str() const {
  return code_fields(*this).str();
}

void to_json(Json& j, const CodeExecResult& v) {
  j = Json::object();
  j["id"] = v.id;
  j["code"] = v.code;
  Json output = Json::array();
  for (const auto& item : v.output) {
    if (const auto* s = std::get_if<std::string>(&item)) {
      output.push_back(*s);
    } else {
      const auto& a = std::get<AttachmentPtr>(item);
      // A null attachment is written as JSON null and not dereferenced. Such output does not read
      // back, because from_json accepts only strings and objects as items.
      output.push_back(a ? a->to_json() : Json(nullptr));
    }
  }
  j["output"] = std::move(output);
}

void from_json(const Json& j, CodeExecResult& v) {
  detail::require_mapping("CodeExecResult", j);
  CodeExecResult out;
  detail::read_text("CodeExecResult", j, "id", out.id);
  detail::read_text("CodeExecResult", j, "code", out.code);
  // A missing "output" leaves the list empty, but an explicit null is refused because it is not an
  // array.
  if (auto it = j.find("output"); it != j.end()) {
    if (!it->is_array()) {
      detail::throw_field_error("CodeExecResult", "output",
                                "Input should be a valid list, got " + py_repr(*it));
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& item = (*it)[i];
      // Errors from a single item are caught here and thrown again with its position. For ["ok",
      // 5] the first item is stored, then the 5 fails and is reported under "output.1".
      try {
        if (item.is_string()) {
          out.output.emplace_back(item.get<std::string>());
        } else if (item.is_object()) {
          out.output.emplace_back(detail::attachment_from_json(item));
        } else {
          throw qorv_core::ValueError("Input should be a text or an attachment, got " +
                                      py_repr(item));
        }
      } catch (const qorv_core::Exception& e) {
        detail::throw_field_error("CodeExecResult", "output." + std::to_string(i), e.message());
      }
    }
  }
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const CodeExecResult& v) {
  return os << v.str();
}

void MCPCall::validate() const {
  // args is a Json value that can hold any kind, so a list, a text or null has to be refused here.
  if (!args.is_object()) {
    detail::throw_field_error("MCPCall", "args",
                              "Input should be a valid dictionary, got " + py_repr(args));
  }
}
std::string MCPCall::repr() const {
  return mcp_fields(*this).repr("MCPCall");
}
std::string MCPCall::str() const {
  return mcp_fields(*this).str();
}

void to_json(Json& j, const MCPCall& v) {
  j = Json::object();
  j["id"] = v.id;
  j["server_name"] = v.server_name;
  j["tool_name"] = v.tool_name;
  j["args"] = v.args;
  j["output"] = v.output;
}

void from_json(const Json& j, MCPCall& v) {
  detail::require_mapping("MCPCall", j);
  MCPCall out;
  detail::read_text("MCPCall", j, "id", out.id);
  detail::read_text("MCPCall", j, "server_name", out.server_name);
  detail::read_text("MCPCall", j, "tool_name", out.tool_name);
  detail::read_mapping("MCPCall", j, "args", out.args);
  detail::read_optional_text("MCPCall", j, "output", out.output);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const MCPCall& v) {
  return os << v.str();
}

// Null extras mean none were given. Entries go through set(), so a "type" entry among them
// replaces type_text: the text "a" with extras {"type": "b"} ends with type "b", and a "type" that
// is not a string throws.
Activity::Activity(std::string type_text, Json extra) : type(std::move(type_text)) {
  if (extra.is_null()) return;
  if (!extra.is_object()) {
    throw qorv_core::TypeError("Activity extra fields must be a mapping, got " + py_repr(extra));
  }
  for (auto& [k, value] : extra.items()) set(k, value);
}

Activity Activity::from_json(const Json& j) {
  detail::require_mapping("Activity", j);
  Activity out;
  detail::read_text("Activity", j, "type", out.type);
  for (const auto& [k, value] : j.items()) {
    // The type stays out of extra_. If it were stored there too, the loop in to_json() would write
    // that copy over the type field, hiding any later change to the field.
    if (k != "type") out.extra_[k] = value;
  }
  return out;
}

Json Activity::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  for (const auto& [k, value] : extra_.items()) j[k] = value;
  return j;
}

// Looks only among the extra fields. Since set() and from_json() keep "type" out of them, asking
// for "type" here throws KeyError; read the type field instead. The returned reference points into
// extra_, so it must not outlive the activity.
const Json& Activity::operator[](std::string_view name) const {
  auto it = extra_.find(name);
  if (it == extra_.end()) throw qorv_core::KeyError(py_repr(name));
  return *it;
}

void Activity::set(const std::string& name, Json value) {
  // Sends "type" to its own field, which keeps it out of extra_. The check comes before the
  // assignment, so a refused value leaves the old type in place. Other names are added, or replace
  // an earlier value.
  if (name == "type") {
    if (!value.is_string()) {
      detail::throw_field_error("Activity", "type",
                                "Input should be a valid string, got " + py_repr(value));
    }
    type = value.get<std::string>();
    return;
  }
  extra_[name] = std::move(value);
}

bool Activity::operator==(const Activity&) const = default;

std::string Activity::repr() const {
  return activity_fields(*this).repr("Activity");
}
std::string Activity::str() const {
  return activity_fields(*this).str();
}

// The Json conversions find this free function and the one below by argument-dependent lookup;
// both only forward to the members, where the work is done.
void to_json(Json& j, const Activity& v) {
  j = v.to_json();
}

void from_json(const Json& j, Activity& v) {
  v = Activity::from_json(j);
}

std::ostream& operator<<(std::ostream& os, const Activity& v) {
  return os << v.str();
}

bool MCPCall::operator==(const MCPCall&) const = default;

}  // namespace qorv_inference::schema
