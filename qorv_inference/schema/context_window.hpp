// The token limits a language-model invoker reports for its model.
#pragma once

#include <cstdint>
#include <optional>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

struct ContextWindow {
  std::optional<std::int64_t> max_input_tokens;
  std::optional<std::int64_t> max_output_tokens;

  // Throws qorv_core::ValueError for a negative limit.
  void validate() const;
  bool operator==(const ContextWindow&) const = default;
};

void to_json(qorv_core::Json& j, const ContextWindow& v);
// Accepts integers only (no floats, no booleans), then validates.
void from_json(const qorv_core::Json& j, ContextWindow& v);

}  // namespace qorv_inference::schema
