#include "qorv_core/tool.hpp"

#include <string_view>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/json_schema/check.hpp"

namespace qorv_core {

Tool::Tool(std::string name, std::string description, Json input_schema, Function function)
    : name_(std::move(name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      function_(std::move(function)) {
  if (name_.empty()) throw ValueError("Tool name must not be empty.");
  if (!input_schema_.is_object()) {
    throw ValueError("Tool '" + name_ + "' input_schema must be a mapping, got " +
                     std::string(input_schema_.type_name()) + ".");
  }
  if (!function_) throw ValueError("Tool '" + name_ + "' has no function.");
  // As response schemas are: the meta-schema check, which first bounds the nesting (256
  // levels) without recursion, so no deeper schema reaches a recursive copy or write.
  if (auto message = qorv_support::json_schema::check_schema(input_schema_)) {
    throw ValueError("Tool '" + name_ + "' input_schema is not a valid JSON schema: " + *message);
  }
}

namespace {

// The schema's "type" of a property as a list of names; empty when it names none.
std::vector<std::string> declared_types(const Json& property) {
  std::vector<std::string> out;
  if (!property.is_object()) return out;
  const auto it = property.find("type");
  if (it == property.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  if (it->is_array()) {
    for (const Json& t : *it) {
      if (t.is_string()) out.push_back(t.get<std::string>());
    }
  }
  return out;
}

}  // namespace

void Tool::check_arguments(const Json& args) const {
  if (const auto required = input_schema_.find("required");
      required != input_schema_.end() && required->is_array()) {
    for (const Json& name : *required) {
      if (name.is_string() && !args.contains(name.get<std::string>())) {
        throw ValueError("Tool '" + name_ + "' was called without its required argument '" +
                         name.get<std::string>() + "'.");
      }
    }
  }
  const auto properties = input_schema_.find("properties");
  if (properties == input_schema_.end() || !properties->is_object()) return;
  for (const auto& [name, value] : args.items()) {
    const auto property = properties->find(name);
    if (property == properties->end()) continue;
    const std::vector<std::string> types = declared_types(*property);
    if (types.empty()) continue;
    bool matches = false;
    // A type this check does not know is the function's to judge.
    for (const std::string& type : types) {
      matches = matches || qorv_support::json_schema::is_of_type(value, type).value_or(true);
    }
    if (!matches) {
      std::string wanted;
      for (const std::string& type : types) wanted += (wanted.empty() ? "" : " or ") + type;
      throw ValueError("Tool '" + name_ + "' argument '" + name + "' must be " + wanted +
                       ", got " + std::string(value.type_name()) + ".");
    }
  }
}

Task<Json> Tool::invoke(Json args) const {
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    throw TypeError("Tool '" + name_ + "' takes its arguments as a mapping, got " +
                    std::string(args.type_name()) + ".");
  }
  check_arguments(args);
  auto function = function_;  // the frame may outlive a temporary Tool
  co_return co_await function(std::move(args));
}

Json Tool::to_json() const {
  return Json{{"name", name_}, {"description", description_}, {"input_schema", input_schema_}};
}

}  // namespace qorv_core
