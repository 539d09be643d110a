// The one dynamic data type of the SDK: an insertion-ordered JSON value.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace qorv_core {

// Insertion order is observable in request bodies and printouts, so always ordered.
using Json = nlohmann::ordered_json;

// The headers' defaults use this, not Json::object(): that one goes through the
// initializer-list constructor, which every including unit then instantiates. A template, so
// that a unit which never calls it builds nothing.
template <typename J = Json>
J empty_json_object() {
  return J(J::value_t::object);
}

}  // namespace qorv_core

namespace nlohmann {

// "Or none" fields map to JSON null.
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
    } else {
      v = j.template get<T>();
    }
  }
};

}  // namespace nlohmann
