// IdentityInputTransformer: returns the messages it is given, untouched.
//
//   qorv_inference::input_transformer::IdentityInputTransformer identity;
//   messages = identity.transform(std::move(messages));   // the same list
#pragma once

#include <vector>

#include "qorv_inference/input_transformer/input_transformer.hpp"

namespace qorv_inference::input_transformer {

class IdentityInputTransformer : public BaseInputTransformer {
 public:
  std::vector<Message> transform(std::vector<Message> messages) override { return messages; }
};

}  // namespace qorv_inference::input_transformer
