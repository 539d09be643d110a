// IdentityOutputTransformer: changes nothing; the base of the JSON, validation and event
// filter transformers.
//
//   qorv_inference::output_transformer::IdentityOutputTransformer identity;
//   identity.transform(output);   // the same record, the same items in the same order
#pragma once

#include <vector>

#include "qorv_inference/output_transformer/output_transformer.hpp"

namespace qorv_inference::output_transformer {

class IdentityOutputTransformer : public BaseOutputTransformer {
 public:
  using BaseOutputTransformer::BaseOutputTransformer;

 protected:
  // Out of line: copying an item instantiates its variant's copy in every including unit.
  std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& output_item) override;
  std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) override;
};

}  // namespace qorv_inference::output_transformer
