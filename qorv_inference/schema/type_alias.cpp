/*
 * Implements a value that can hold null, a boolean, a number, text, an attachment, or nested
 * objects and lists of such values, with its conversion to and from JSON, printing and equality.
 * Reading walks the JSON tree recursively, while writing and printing visit the stored alternative
 * and recurse through the same methods of the children. Reading never creates an attachment, so
 * one written to JSON does not come back as an attachment.
 */
#include "qorv_inference/schema/type_alias.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

// A mapping that is not an object contributes no fields, so only the type name with an empty field
// list is printed.
std::string json_fields_repr(const std::string& type_name, const Json& mapping) {
  detail::Printout p;
  if (mapping.is_object()) {
    for (const auto& [k, v] : mapping.items()) p.add(k, py_repr(v));
  }
  return p.repr(type_name);
}

// The path grows by one key or index at each level, so an error deep inside names its place: the
// third element under "items" is reported as "DMValue.items.2".
DMValue dm_from_json(const Json& j, const std::string& path) {
  switch (j.type()) {
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      // Unsigned JSON integers reach up to 2^64 - 1, but integers are kept here as signed 64-bit.
      // 9223372036854775807 is accepted and 9223372036854775808 is refused, where a plain
      // conversion would turn it negative.
      if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw qorv_core::ValueError(path + ": integer out of range, got " + j.dump());
      }
      return j.get<std::int64_t>();
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::object: {
      DMObject out;
      for (const auto& [k, v] : j.items()) out.set(k, dm_from_json(v, path + "." + k));
      return out;
    }
    case Json::value_t::array: {
      DMList out;
      for (std::size_t i = 0; i < j.size(); ++i) {
        out.push_back(dm_from_json(j[i], path + "." + std::to_string(i)));
      }
      return out;
    }
    // Binary values have no counterpart here, so they leave the switch and reach the throw below.
    default:
      break;
  }
  throw qorv_core::ValueError(path + ": Input should be a valid decision value, got raw bytes");
}

}  // namespace

std::string StructuredRecord::repr() const {
  return json_fields_repr(type_name(), to_json());
}

DMValue::DMValue() : value_(nullptr) {}
DMValue::DMValue(std::nullptr_t) : value_(nullptr) {}
DMValue::DMValue(bool b) : value_(b) {}
DMValue::DMValue(double d) : value_(d) {}
// Without this overload a string literal would pick the bool constructor, because pointer to bool
// is a standard conversion and outranks the one to std::string. The pointer must not be null.
DMValue::DMValue(const char* s) : value_(std::string(s)) {}
DMValue::DMValue(std::string s) : value_(std::move(s)) {}
DMValue::DMValue(DMObject o) : value_(std::move(o)) {}
DMValue::DMValue(DMList l) : value_(std::move(l)) {}
DMValue::DMValue(const DMValue& other) = default;
// Being noexcept lets std::vector move elements when it grows instead of copying whole subtrees.
DMValue::DMValue(DMValue&& other) noexcept = default;
DMValue& DMValue::operator=(const DMValue& other) = default;
DMValue& DMValue::operator=(DMValue&& other) noexcept = default;
DMValue::~DMValue() = default;

DMValue DMValue::from_json(const Json& j) {
  return dm_from_json(j, "DMValue");
}

Json DMValue::to_json() const {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AttachmentPtr>) {
          // An empty attachment pointer is written as null and so reads back as a plain null
          // value.
          return v ? v->to_json() : Json(nullptr);
        } else if constexpr (std::is_same_v<T, DMObject>) {
          Json out = Json::object();
          for (const auto& [k, item] : v) out[k] = item.to_json();
          return out;
        } else if constexpr (std::is_same_v<T, DMList>) {
          Json out = Json::array();
          for (const auto& item : v) out.push_back(item.to_json());
          return out;
        } else {
          return Json(v);
        }
      },
      value_);
}

std::string DMValue::repr() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "None";
        } else if constexpr (std::is_same_v<T, AttachmentPtr>) {
          return detail::attachment_repr(v);
        } else if constexpr (std::is_same_v<T, DMObject>) {
          std::string out = "{";
          bool first = true;
          for (const auto& [k, item] : v) {
            // Keys are printed through py_repr, and items through their own repr(), which handles
            // any depth of nesting.
            out += (first ? "" : ", ") + py_repr(k) + ": " + item.repr();
            first = false;
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, DMList>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].repr();
          return out + "]";
        } else {
          return py_repr(v);
        }
      },
      value_);
}

bool DMValue::operator==(const DMValue& other) const {
  // Values of different kinds are never equal, whatever they hold: null, false and 0.0 are three
  // distinct values.
  if (value_.index() != other.value_.index()) return false;
  // Attachments are handed to attachment_equal, because the variant's own comparison would use
  // that of the pointer type.
  if (const auto* a = std::get_if<AttachmentPtr>(&value_)) {
    return detail::attachment_equal(*a, std::get<AttachmentPtr>(other.value_));
  }
  return value_ == other.value_;
}

void to_json(Json& j, const DMValue& v) {
  j = v.to_json();
}
void from_json(const Json& j, DMValue& v) {
  v = DMValue::from_json(j);
}
std::ostream& operator<<(std::ostream& os, const DMValue& v) {
  return os << v.repr();
}

}  // namespace qorv_inference::schema
