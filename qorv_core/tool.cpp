#include "qorv_core/tool.hpp"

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

Task<Json> Tool::invoke(Json args) const {
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    throw TypeError("Tool '" + name_ + "' takes its arguments as a mapping, got " +
                    std::string(args.type_name()) + ".");
  }
  auto function = function_;  // the frame may outlive a temporary Tool
  co_return co_await function(std::move(args));
}

Json Tool::to_json() const {
  return Json{{"name", name_}, {"description", description_}, {"input_schema", input_schema_}};
}

}  // namespace qorv_core
