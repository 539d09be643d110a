#include "support/json_schema/check.hpp"

namespace support::json_schema {

std::optional<std::string> check_schema(const nlohmann::ordered_json&) {
  return std::nullopt;  // placeholder until the meta-schema check lands
}

}  // namespace support::json_schema
