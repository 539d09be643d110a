// A function tool that the SDK itself runs when a model calls it.
//
//   auto add = qorv_core::Tool::from_function("add", "Adds two numbers.", schema,
//       [](const qorv_core::Json& a) { return qorv_core::Json(a["x"].get<int>() + a["y"].get<int>()); });
//   qorv_core::Json args{{"x", 1}, {"y", 2}};
//   qorv_core::Json out = co_await add.invoke(std::move(args));
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

class Tool {
 public:
  // Takes the call's arguments as a mapping of names to values; returns the tool's result.
  using Function = std::function<Task<Json>(Json)>;

  // Validates: a non-empty name, an input_schema that is a mapping, a callable.
  Tool(std::string name, std::string description, Json input_schema, Function function);

  // From a plain callable (Json(const Json&)) or a coroutine (Task<Json>(Json)).
  // The schema is moved on through a type dependent on F: resolved here, the move would build
  // Json's constructor checks in every including unit.
  template <typename F>
  static Tool from_function(std::string name, std::string description, Json input_schema, F fn) {
    using Schema = dependent_t<F, Json>;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Json>, Task<Json>>) {
      return Tool(std::move(name), std::move(description), static_cast<Schema&&>(input_schema),
                  Function(std::move(fn)));
    } else {
      static_assert(std::is_convertible_v<std::invoke_result_t<F&, const Json&>, Json>,
                    "a tool function returns Json or Task<Json>");
      return Tool(std::move(name), std::move(description), static_cast<Schema&&>(input_schema),
                  [fn = std::move(fn)](Schema args) -> Task<Json> { co_return Schema(fn(args)); });
    }
  }

  const std::string& name() const noexcept { return name_; }
  const std::string& description() const noexcept { return description_; }
  const Json& input_schema() const noexcept { return input_schema_; }

  // Runs the tool with the call's arguments (a mapping; null means none). TypeError for any
  // other kind of arguments; ValueError naming the tool and the argument for one the input
  // schema requires and the call lacks, or one whose value is not of the property's declared
  // "type"; the function's own errors propagate unchanged.
  Task<Json> invoke(Json args) const;

  // {"name", "description", "input_schema"}.
  Json to_json() const;

 private:
  void check_arguments(const Json& args) const;

  std::string name_;
  std::string description_;
  Json input_schema_;
  Function function_;
};

}  // namespace qorv_core
