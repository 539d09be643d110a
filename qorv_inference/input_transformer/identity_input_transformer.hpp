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
  // Out of line: the class's key function, so its vtable and the messages' moves are built once.
  std::vector<Message> transform(std::vector<Message> messages) override;
};

}  // namespace qorv_inference::input_transformer
