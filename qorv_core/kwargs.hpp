// Keyword arguments built at run time: Kwargs (ordered name -> Value) and parameter
// tables that turn them into a typed Options struct with Python's argument errors.
//
//   struct Options { std::string model_name; std::optional<double> temperature; };
//
//   static const std::vector<qorv_core::Param<Options>> params = {
//       qorv_core::param("model_name", &Options::model_name, qorv_core::REQUIRED),
//       qorv_core::param("temperature", &Options::temperature)};
//   qorv_core::Kwargs kwargs{{"model_name", "m"}};
//   Options o = qorv_core::bind_kwargs("MyInvoker", kwargs, params);
//   // TypeError "MyInvoker() got an unexpected keyword argument 'x'" for unknown names
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_core {

namespace detail {
std::string demangled_type_name(const std::type_info& type);
}

// A name for messages, without namespaces ("OpenAIClient").
template <typename T>
std::string type_display_name() {
  return detail::demangled_type_name(typeid(T));
}

// One keyword argument: JSON data, or a typed object (client, callable, credential) held
// by shared_ptr with its type name for messages.
class Value {
 public:
  Value();  // None; out of line, as building its Json is
  // Out of line: inline, the move resolved Json's constructor checks in every including unit.
  Value(Json json);
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Value> && !std::is_same_v<std::decay_t<T>, Json> &&
           !std::is_same_v<std::decay_t<T>, Secret> && std::is_constructible_v<Json, T>)
      Value(T&& v)
      : json_(std::forward<T>(v)) {}
  // Kept whole: the JSON form of a Secret is its mask. Out of line: inline, it built the object
  // constructor and make_shared of a Secret in every including unit.
  Value(Secret secret);
  template <typename T>
  Value(std::shared_ptr<T> object,
        std::string type_name = type_display_name<std::remove_const_t<T>>())
      : object_(std::const_pointer_cast<std::remove_const_t<T>>(std::move(object))),
        type_(typeid(std::remove_const_t<T>)),
        type_name_(std::move(type_name)) {}

  bool is_json() const noexcept { return !object_; }
  bool is_none() const noexcept { return !object_ && json_.is_null(); }
  // The data; TypeError for a typed object.
  const Json& json() const;
  // The object when it is a T (exactly the type it was stored as), else null.
  template <typename T>
  std::shared_ptr<T> object() const {
    if (!object_ || type_ != std::type_index(typeid(std::remove_const_t<T>))) return nullptr;
    return std::static_pointer_cast<T>(object_);
  }
  template <typename T>
  bool holds() const noexcept {
    return object_ && type_ == std::type_index(typeid(std::remove_const_t<T>));
  }
  std::type_index object_type() const noexcept { return type_; }
  // Python's name of the kind: "NoneType", "bool", "int", "float", "str", "list", "dict",
  // or the object's type name.
  std::string type_name() const;

 private:
  Json json_;
  std::shared_ptr<void> object_;
  std::type_index type_ = typeid(void);
  std::string type_name_;
};

// Python's name of a JSON value's kind ("str", "NoneType", ...).
std::string json_type_name(const Json& value);

// Ordered keyword arguments; setting a present name replaces its value in place.
class Kwargs {
 public:
  using Item = std::pair<std::string, Value>;
  Kwargs() = default;
  Kwargs(std::initializer_list<Item> items);
  // The entries of a mapping, each as JSON data; TypeError for anything else.
  static Kwargs from_json(const Json& mapping);

  void set(std::string name, Value value);
  const Value* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // KeyError when absent.
  const Value& at(std::string_view name) const;
  bool erase(std::string_view name);
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  // The arguments as a mapping; TypeError naming the first typed object.
  Json to_json() const;

 private:
  std::vector<Item> items_;
};

// What one parameter accepts: kinds of JSON data and object types.
enum class JsonKind { NONE, BOOL, INT, FLOAT, STR, LIST, DICT };

struct Accepts {
  std::vector<JsonKind> json;
  std::vector<std::pair<std::type_index, std::string>> objects;
  bool any_json = false;

  bool admits(const Value& v) const;
  // "str or None", as Python words it.
  std::string describe() const;
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

// The accepted kinds for a field of type M.
template <typename M>
Accepts accepts_for() {
  Accepts a;
  if constexpr (std::is_same_v<M, Json>) {
    a.any_json = true;
  } else if constexpr (is_optional<M>::value) {
    a = accepts_for<typename M::value_type>();
    a.json.push_back(JsonKind::NONE);
  } else if constexpr (std::is_same_v<M, bool>) {
    a.json = {JsonKind::BOOL};
  } else if constexpr (std::is_integral_v<M>) {
    a.json = {JsonKind::INT};
  } else if constexpr (std::is_floating_point_v<M>) {
    a.json = {JsonKind::FLOAT, JsonKind::INT};
  } else if constexpr (std::is_same_v<M, std::string> || is_string_enum_v<M>) {
    a.json = {JsonKind::STR};
  } else if constexpr (std::is_same_v<M, Secret>) {
    a.json = {JsonKind::STR};
    a.objects = {{typeid(Secret), "SecretStr"}};
  } else if constexpr (is_vector<M>::value) {
    a.json = {JsonKind::LIST};
  } else if constexpr (is_shared_ptr<M>::value) {
    using T = std::remove_const_t<typename M::element_type>;
    a.objects = {{typeid(T), type_display_name<T>()}};
  } else if constexpr (is_string_map<M>::value || std::is_class_v<M>) {
    a.json = {JsonKind::DICT};  // records and mappings
  } else {
    a.any_json = true;
  }
  return a;
}

// Converts an admitted value to M; nlohmann's conversion errors become TypeError.
[[noreturn]] void throw_argument_conversion(std::string_view callee, std::string_view name,
                                            const char* what);

template <typename M>
M convert_value(const Value& v) {
  if constexpr (is_optional<M>::value) {
    if (v.is_none()) return std::nullopt;
    return convert_value<typename M::value_type>(v);
  } else if constexpr (is_shared_ptr<M>::value) {
    return v.template object<typename M::element_type>();
  } else if constexpr (std::is_same_v<M, Secret>) {
    if (auto s = v.template object<const Secret>()) return *s;
    return Secret(v.json().template get<std::string>());
  } else {
    return v.json().template get<M>();
  }
}

}  // namespace detail

inline constexpr bool REQUIRED = true;

// One entry of a parameter table: its name, whether it must be given, what it accepts
// and how it is stored into Options.
template <typename Options>
struct Param {
  std::string name;
  bool required = false;
  Accepts accepts;
  std::function<void(Options&, const Value&)> assign;
};

// A parameter stored into the member `field`; what it accepts follows from the type.
template <typename Options, typename M>
Param<Options> param(std::string name, M Options::*field, bool required = false) {
  return Param<Options>{
      std::move(name), required, detail::accepts_for<M>(),
      [field](Options& o, const Value& v) { o.*field = detail::convert_value<M>(v); }};
}

// A parameter with its own acceptance and storing.
template <typename Options>
Param<Options> param(std::string name, Accepts accepts,
                     std::function<void(Options&, const Value&)> assign, bool required = false) {
  return Param<Options>{std::move(name), required, std::move(accepts), std::move(assign)};
}

namespace detail {
[[noreturn]] void throw_unexpected_argument(std::string_view callee, std::string_view name);
[[noreturn]] void throw_missing_arguments(std::string_view callee,
                                          const std::vector<std::string>& names);
[[noreturn]] void throw_wrong_type(std::string_view callee, std::string_view name,
                                   const Accepts& accepts, const Value& value);
}  // namespace detail

// Options from `kwargs` by `params`, starting from `base`. TypeError for an unknown name
// (checked first, as Python does), a missing required one, or a value of the wrong kind;
// the messages name `callee` the way Python names a function.
template <typename Options>
Options bind_kwargs(std::string_view callee, const Kwargs& kwargs,
                    const std::vector<Param<Options>>& params, Options base = {}) {
  auto lookup = [&](std::string_view name) -> const Param<Options>* {
    for (const auto& p : params) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  for (const auto& [name, value] : kwargs) {
    if (!lookup(name)) detail::throw_unexpected_argument(callee, name);
  }
  std::vector<std::string> missing;
  for (const auto& p : params) {
    if (p.required && !kwargs.contains(p.name)) missing.push_back(p.name);
  }
  if (!missing.empty()) detail::throw_missing_arguments(callee, missing);
  for (const auto& [name, value] : kwargs) {
    const auto* p = lookup(name);
    if (!p->accepts.admits(value)) detail::throw_wrong_type(callee, name, p->accepts, value);
    try {
      p->assign(base, value);
    } catch (const nlohmann::json::exception& e) {
      detail::throw_argument_conversion(callee, name, e.what());
    }
  }
  return base;
}

}  // namespace qorv_core
