// Thinking: a reasoning block of a model configured for extended thinking.
//
//   qorv_inference::schema::Thinking t{.thinking = "First, ...", .data = "sig_abc"};
#pragma once

#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Defines a thinking output when a language model is configured to use extended thinking.
struct Thinking {
  // The provider's identifier of the reasoning item, where it gives one.
  std::string id{};
  std::string thinking{};
  // The provider's own kind of block (ordinary, redacted), where it has several.
  std::string type{};
  // Opaque provider data (a signature, withheld content), sent back unchanged.
  std::string data{};

  bool operator==(const Thinking&) const = default;
  std::string repr() const;
  std::string str() const;
};

void to_json(qorv_core::Json& j, const Thinking& v);
// Every field may be left out.
void from_json(const qorv_core::Json& j, Thinking& v);
std::ostream& operator<<(std::ostream& os, const Thinking& v);

}  // namespace qorv_inference::schema
