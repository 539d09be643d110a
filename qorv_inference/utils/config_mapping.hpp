// The keyword mapping of a configuration given as keyword arguments or as data.
//
//   namespace utils = qorv_inference::utils;
//   qorv_core::Kwargs mapping = utils::config_mapping(config.value(), "type");
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"

namespace qorv_inference::utils {

// Keyword arguments as they are; a JSON mapping as its entries; any other JSON value as the
// `type_key` entry alone (a bare type name). The variant may hold further alternatives (such
// as a finished record), which the caller handles before asking.
template <typename Variant>
qorv_core::Kwargs config_mapping(const Variant& value, std::string_view type_key) {
  if (const auto* kwargs = std::get_if<qorv_core::Kwargs>(&value)) return *kwargs;
  const auto& data = std::get<qorv_core::Json>(value);
  if (data.is_object()) return qorv_core::Kwargs::from_json(data);
  qorv_core::Kwargs mapping;
  mapping.set(std::string(type_key), data);
  return mapping;
}

}  // namespace qorv_inference::utils
