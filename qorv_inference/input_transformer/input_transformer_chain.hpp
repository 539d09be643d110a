// InputTransformerChain: runs input transformers one after the other over a request's
// messages.
//
//   #include "qorv_inference/input_transformer/input_transformer_config.hpp"
//   namespace it = qorv_inference::input_transformer;
//   std::vector<it::InputTransformerConfig> configs = {it::InputTransformerConfig::filter_empty()};
//   auto chain = it::InputTransformerChain::from_configs(configs);
//   messages = chain.transform(std::move(messages));
#pragma once

#include <memory>
#include <vector>

#include "qorv_inference/input_transformer/input_transformer.hpp"

namespace qorv_inference::input_transformer {

struct InputTransformerConfig;

class InputTransformerChain {
 public:
  // Out of line, as transform below: inline, each built the list's and the messages' moves
  // in every including unit.
  explicit InputTransformerChain(std::vector<std::shared_ptr<BaseInputTransformer>> transformers_);

  // Builds every record's transformer, in order; the first failure propagates.
  static InputTransformerChain from_configs(const std::vector<InputTransformerConfig>& configs);

  std::vector<std::shared_ptr<BaseInputTransformer>> transformers;

  // Each transformer receives what the one before returned; the last result is returned.
  std::vector<Message> transform(std::vector<Message> messages) const;
};

}  // namespace qorv_inference::input_transformer
