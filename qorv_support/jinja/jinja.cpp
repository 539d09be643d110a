// The small parts of the public API every other file uses: errors, named arguments, argument
// binding, native functions.
#include "qorv_support/jinja/jinja.hpp"

#include <algorithm>
#include <memory>

namespace qorv_support::jinja {
namespace {

// Supplies the shared pieces that native functions rely on: error construction, lookup and binding
// of call arguments, and the wrapper that turns a C++ callable into a template value.
// make_function stores the callable in a shared object whose call forwards the render context and
// arguments to it unchanged. Such a callable can then use ArgBinder to match the arguments to its
// parameter names.
class FunctionObject final : public Object {
 public:
  FunctionObject(std::string name, NativeFunction fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string type_name() const override { return "function"; }
  bool callable() const override { return true; }
  Value call(Context& context, CallArgs& args) override { return fn_(context, args); }
  std::string repr() const override { return "<function " + name_ + ">"; }

 private:
  std::string name_;
  NativeFunction fn_;
};

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::syntax: return "syntax";
    case ErrorKind::undefined: return "undefined";
    case ErrorKind::security: return "security";
    case ErrorKind::type: return "type";
    case ErrorKind::runtime: return "runtime";
  }
  return "runtime";
}

// The base class is initialized first and copies the message, so moving it into message_
// afterwards leaves what() intact.
Error::Error(ErrorKind kind, std::string message, int line)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)), line_(line) {}

const Value* CallArgs::find_named(std::string_view name) const {
  for (const auto& [k, v] : named) {
    if (k == name) return &v;
  }
  return nullptr;
}

// bound_ holds pointers into args, with nullptr for a parameter not given, so args must outlive
// the binder and stay unmodified. The count check comes first because the positional loop writes
// bound_ without a bounds test.
ArgBinder::ArgBinder(const CallArgs& args, std::initializer_list<std::string_view> params, std::string_view function) {
  std::vector<std::string_view> names(params);
  bound_.assign(names.size(), nullptr);
  if (args.positional.size() > names.size()) {
    throw TypeError(std::string(function) + "() takes " + std::to_string(names.size()) + " positional argument" +
                    (names.size() == 1 ? "" : "s") + " but " + std::to_string(args.positional.size()) + " were given");
  }
  for (std::size_t i = 0; i < args.positional.size(); ++i) bound_[i] = &args.positional[i];
  for (const auto& [k, v] : args.named) {
    auto it = std::find(names.begin(), names.end(), k);
    if (it == names.end()) throw TypeError(std::string(function) + "() got an unexpected keyword argument '" + k + "'");
    auto index = static_cast<std::size_t>(it - names.begin());
    // A filled slot means a positional argument or an earlier named one took it: with params (a,
    // b), the call f(1, a=2) fails here.
    if (bound_[index] != nullptr) {
      throw TypeError(std::string(function) + "() got multiple values for argument '" + k + "'");
    }
    bound_[index] = &v;
  }
}

Value ArgBinder::get_or(std::size_t index, Value fallback) const {
  const Value* v = get(index);
  return v ? *v : std::move(fallback);
}

Value make_function(std::string name, NativeFunction function) {
  return Value(std::make_shared<FunctionObject>(std::move(name), std::move(function)));
}

}  // namespace qorv_support::jinja
