// Component: base of the SDK's runnable units; `run` reaches the operation marked main.
//
//   struct GreetOptions { std::string name; };
//   class Greeter : public qorv_core::Component {
//    public:
//     Greeter() : Component("Greeter") {
//       main("invoke", &Greeter::invoke, {qorv_core::param("name", &GreetOptions::name)});
//     }
//     qorv_core::Task<std::string> invoke(GreetOptions o) { co_return "Hello, " + o.name; }
//   };
//
//   Greeter greeter;
//   qorv_core::Kwargs kwargs{{"name", "Ada"}};
//   qorv_core::Value v = co_await greeter.run(std::move(kwargs));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

class Component {
 public:
  using MainOperation = std::function<Task<Value>(Kwargs)>;

  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Awaits the main operation with the caller's keyword arguments; NotImplementedError
  // when none is marked.
  Task<Value> run(Kwargs kwargs);
  // The main operation's name ("" when none).
  const std::string& main_name() const noexcept { return main_name_; }

 protected:
  Component() : Component("Component") {}
  // `logger_name` names `_logger`; concrete classes pass their class name.
  explicit Component(std::string_view logger_name);

  // Marks the entry point. A later mark (a derived class's constructor) replaces an
  // earlier one, as the most derived definition wins in Python. The operation must not
  // outlive the component.
  void main(std::string name, MainOperation operation);

  // Marks a member coroutine taking an Options struct, bound from the keyword arguments
  // by `params` (errors name the class's `name` operation).
  template <typename Self, typename Options, typename R>
  void main(std::string name, Task<R> (Self::*operation)(Options),
            std::vector<Param<Options>> params) {
    static_assert(std::is_base_of_v<Component, Self>);
    auto* self = static_cast<Self*>(this);
    std::string callee = name;
    main(std::move(name),
         [self, operation, params = std::move(params), callee = std::move(callee)](Kwargs kwargs) {
           return call_bound<Self, Options, R>(self, operation, params, callee, std::move(kwargs));
         });
  }

  Logger _logger;

 private:
  // A plain coroutine taking its inputs by value, so nothing it uses lives in a closure.
  template <typename Self, typename Options, typename R>
  static Task<Value> call_bound(Self* self, Task<R> (Self::*operation)(Options),
                                std::vector<Param<Options>> params, std::string callee,
                                Kwargs kwargs) {
    Options options = bind_kwargs<Options>(callee, kwargs, params);
    if constexpr (std::is_void_v<R>) {
      co_await (self->*operation)(std::move(options));
      co_return Value();
    } else {
      co_return Value((co_await (self->*operation)(std::move(options))));
    }
  }

  std::string main_name_;
  MainOperation main_;
};

}  // namespace qorv_core
