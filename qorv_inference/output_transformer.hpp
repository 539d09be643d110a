// The output transformer package: the transformers, their chain, their configuration record
// and the legacy factory.
//
//   using namespace qorv_inference::output_transformer;
//   auto chain = OutputTransformerChain::from_configs(
//       {OutputTransformerConfig::from_config("think_tag")}, emitter);
#pragma once

#include "qorv_inference/output_transformer/build_output_transformer.hpp"
#include "qorv_inference/output_transformer/event_filter_output_transformer.hpp"
#include "qorv_inference/output_transformer/identity_output_transformer.hpp"
#include "qorv_inference/output_transformer/json_output_transformer.hpp"
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "qorv_inference/output_transformer/output_transformer_config.hpp"
#include "qorv_inference/output_transformer/think_tag_output_transformer.hpp"
#include "qorv_inference/output_transformer/validation_output_transformer.hpp"
