/*
 * Builds the empty JSON values used as defaults and reads JSON of unknown shape without an error
 * for a wrong kind. The two lookups differ only in how they report absence: one refers to a shared
 * null value, the other returns a null pointer.
 */
#include "qorv_core/json_access.hpp"

#include <cstdint>
#include <string>

namespace qorv_core {

Json empty_json_object() {
  return Json(Json::value_t::object);
}

Json empty_json_array() {
  return Json(Json::value_t::array);
}

Json empty_json_string() {
  return Json(std::string());
}

Json null_json() {
  return Json();
}

bool json_truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    // NaN compares unequal to zero and so counts as true, while -0.0 counts as false.
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

const Json& json_member(const Json& object, std::string_view key) noexcept {
  // Static because the caller receives a reference, which must outlive this call.
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const Json* json_find(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace qorv_core
