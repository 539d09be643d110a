// The input transformer package: the transformers, their chain, their configuration record
// and factory.
//
//   using namespace qorv_inference::input_transformer;
//   auto chain =
//   InputTransformerChain::from_configs({InputTransformerConfig::from_config("filter_empty")});
#pragma once

#include "qorv_inference/input_transformer/build_input_transformer.hpp"
#include "qorv_inference/input_transformer/filter_empty_input_transformer.hpp"
#include "qorv_inference/input_transformer/identity_input_transformer.hpp"
#include "qorv_inference/input_transformer/input_transformer_chain.hpp"
#include "qorv_inference/input_transformer/input_transformer_config.hpp"
