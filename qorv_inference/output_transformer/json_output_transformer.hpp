// JSONOutputTransformer: turns a text output item holding one JSON object amid prose into a
// structured item holding the parsed object.
//
//   qorv_inference::output_transformer::JSONOutputTransformer json;
//   json.transform(output);   // 'Here is the output: {"key": "value"}' -> {"key": "value"}
#pragma once

#include <vector>

#include "qorv_inference/output_transformer/identity_output_transformer.hpp"

namespace qorv_inference::output_transformer {

class JSONOutputTransformer : public IdentityOutputTransformer {
 public:
  using IdentityOutputTransformer::IdentityOutputTransformer;

 protected:
  std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& output_item) override;
};

}  // namespace qorv_inference::output_transformer
