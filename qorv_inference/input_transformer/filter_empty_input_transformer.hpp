// FilterEmptyInputTransformer: drops empty and white-space-only texts from every message and
// refuses a message left without contents.
//
//   qorv_inference::input_transformer::FilterEmptyInputTransformer filter;
//   auto cleaned = filter.transform(messages);   // new messages; ValueError for an empty one
#pragma once

#include <vector>

#include "qorv_inference/input_transformer/input_transformer.hpp"

namespace qorv_inference::input_transformer {

class FilterEmptyInputTransformer : public BaseInputTransformer {
 public:
  std::vector<Message> transform(std::vector<Message> messages) override;
};

}  // namespace qorv_inference::input_transformer
