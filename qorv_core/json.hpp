// The one dynamic data type of the SDK: an insertion-ordered JSON value.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace qorv_core {

// Insertion order is observable in request bodies and printouts, so always ordered.
using Json = nlohmann::ordered_json;

// The headers' defaults use these, not Json::object(), Json(Json::value_t::array), `= ""` or
// `= nullptr`: built inline, each instantiates Json's constructors in every including unit.
// Defined in json_access.cpp.
Json empty_json_object();
Json empty_json_array();
Json empty_json_string();
Json null_json();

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
