/*
 * Keeps keyword arguments as an ordered list of named values, each holding either JSON or a typed
 * object, and words the errors for a call that does not fit. Lookup, replacement and removal scan
 * the list by name, and set keeps names unique, which the other methods rely on. Accepts decides
 * whether a value is admitted and describes what would have been, so the wrong-type message can
 * state both sides.
 */
#include "qorv_core/kwargs.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "qorv_core/py_repr.hpp"

namespace qorv_core {

Value::Value() = default;

Value::Value(Json json) : json_(std::move(json)) {}

// A secret goes in as a shared object, not as JSON, so json() and Kwargs::to_json() refuse it with
// a TypeError.
Value::Value(Secret secret)
    : Value(std::make_shared<const Secret>(std::move(secret)), "SecretStr") {}

namespace detail {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw) ? raw : type.name();
  // The buffer comes from malloc, so free releases it; when demangling fails raw is null, which
  // free accepts.
  std::free(raw);
  // Drop namespaces outside template arguments: "a::b::C<d::E>" -> "C<d::E>".
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // For "a::b::C<d::E>" start moves to 3, then to 6; the "::" inside the brackets is met at
    // depth 1 and skipped.
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

void throw_unexpected_argument(std::string_view callee, std::string_view name) {
  throw TypeError(std::string(callee) + "() got an unexpected keyword argument " + py_repr(name));
}

void throw_missing_arguments(std::string_view callee, const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names are joined as a, b and c; two as a and b, with no comma.
    if (i) list += i + 1 == names.size() ? " and " : ", ";
    list += py_repr(std::string_view(names[i]));
  }
  throw TypeError(std::string(callee) + "() missing required argument" +
                  (names.size() > 1 ? "s" : "") + ": " + list);
}

void throw_wrong_type(std::string_view callee, std::string_view name, const Accepts& accepts,
                      const Value& value) {
  throw TypeError(std::string(callee) + "() argument " + py_repr(name) + " must be " +
                  accepts.describe() + ", not " + value.type_name());
}

void throw_argument_conversion(std::string_view callee, std::string_view name, const char* what) {
  throw TypeError(std::string(callee) + "() argument " + py_repr(name) +
                  " has a wrong value: " + what);
}

}  // namespace detail

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      // A discarded value has no Python counterpart and ends up as "object".
      break;
  }
  return "object";
}

const Json& Value::json() const {
  // Refusing here keeps an object from being read through json_, which does not hold it.
  if (object_) throw TypeError("Expected data, got a " + type_name_ + " object");
  return json_;
}

std::string Value::type_name() const {
  return object_ ? type_name_ : json_type_name(json_);
}

Kwargs::Kwargs(std::initializer_list<Item> items) {
  // Going through set makes a repeated name keep its first position and take its last value.
  for (const auto& [name, value] : items) set(name, value);
}

Kwargs Kwargs::from_json(const Json& mapping) {
  if (!mapping.is_object()) {
    throw TypeError("Keyword arguments must be a mapping, not " + json_type_name(mapping));
  }
  Kwargs out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.set(it.key(), Value(it.value()));
  return out;
}

void Kwargs::set(std::string name, Value value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into the list, so a later set or erase may invalidate it.
const Value* Kwargs::find(std::string_view name) const {
  for (const auto& item : items_) {
    if (item.first == name) return &item.second;
  }
  return nullptr;
}

const Value& Kwargs::at(std::string_view name) const {
  if (const auto* v = find(name)) return *v;
  throw KeyError(py_repr(name));
}

bool Kwargs::erase(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == name) {
      // Erasing invalidates the iterator, so the loop must end here; one removal is enough because
      // names are unique.
      items_.erase(it);
      return true;
    }
  }
  return false;
}

Json Kwargs::to_json() const {
  Json out = Json::object();
  for (const auto& [name, value] : items_) {
    if (!value.is_json()) {
      // One object argument fails the whole conversion rather than being silently left out.
      throw TypeError("Argument " + py_repr(std::string_view(name)) + " holds a " +
                      value.type_name() + " object, which is not data");
    }
    out[name] = value.json();
  }
  return out;
}

namespace {

bool kind_matches(JsonKind kind, const Json& j) {
  switch (kind) {
    case JsonKind::NONE:
      return j.is_null();
    case JsonKind::BOOL:
      return j.is_boolean();
    case JsonKind::INT:
      // True for signed and unsigned integers but not for booleans, so unlike in Python a bool
      // does not pass as an int. Nor does the integer 1 match FLOAT.
      return j.is_number_integer();
    case JsonKind::FLOAT:
      return j.is_number_float();
    case JsonKind::STR:
      return j.is_string();
    case JsonKind::LIST:
      return j.is_array();
    case JsonKind::DICT:
      return j.is_object();
  }
  return false;
}

const char* kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::NONE:
      return "None";
    case JsonKind::BOOL:
      return "bool";
    case JsonKind::INT:
      return "int";
    case JsonKind::FLOAT:
      return "float";
    case JsonKind::STR:
      return "str";
    case JsonKind::LIST:
      return "list";
    case JsonKind::DICT:
      return "dict";
  }
  return "?";
}

}  // namespace

bool Accepts::admits(const Value& v) const {
  // json() throws for an object, so the kind must be tested before the data is read.
  if (v.is_json()) {
    const Json& j = v.json();
    if (any_json) return true;
    for (auto k : json) {
      if (kind_matches(k, j)) return true;
    }
    return false;
  }
  for (const auto& [type, name] : objects) {
    // The stored type must equal a listed one; no conversion between types is tried.
    if (v.object_type() == type) return true;
  }
  return false;
}

std::string Accepts::describe() const {
  std::vector<std::string> names;
  bool none = false;
  if (any_json) names.emplace_back("JSON data");
  for (auto k : json) {
    if (k == JsonKind::NONE) {
      none = true;
    } else {
      names.emplace_back(kind_name(k));
    }
  }
  for (const auto& [type, name] : objects) names.push_back(name);
  // None goes last wherever it was listed: NONE, INT, STR reads "int, str or None".
  if (none) names.emplace_back("None");
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace qorv_core
