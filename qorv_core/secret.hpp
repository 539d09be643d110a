// Secret: a credential that prints masked in every text form and JSON.
//
//   qorv_core::Secret key{std::getenv("OPENAI_API_KEY")};
//   headers.set("Authorization", "Bearer " + key.reveal());
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "qorv_core/json.hpp"

namespace qorv_core {

class Secret {
 public:
  static constexpr const char* MASK = "**********";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // Only where a request is built.
  const std::string& reveal() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::string str() const { return MASK; }
  std::string repr() const { return "SecretStr('**********')"; }

  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::MASK; }
// Out of line: their bodies would build Json's string conversions in every including unit.
void to_json(Json& j, const Secret& s);
void from_json(const Json& j, Secret& s);

}  // namespace qorv_core
