// build_output_transformer: the older factory of output transformers, for the identity,
// JSON and think-tag types only; deprecated in favour of OutputTransformerConfig.
//
//   namespace output_transformer = qorv_inference::output_transformer;
//   auto t = output_transformer::build_output_transformer("think_tag", emitter);   // logs a deprecation warning
#pragma once

#include <memory>
#include <set>
#include <string>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/output_transformer/output_transformer.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::output_transformer {

// A transformer type as a member or as text; messages quote each in its own form.
struct OutputTransformerTypeArg {
  std::string text;
  bool is_member = false;
  OutputTransformerTypeArg(schema::OutputTransformerType t) : text(to_string(t)), is_member(true) {}
  OutputTransformerTypeArg(const char* t) : text(t) {}
  OutputTransformerTypeArg(std::string t) : text(std::move(t)) {}
};

const std::set<schema::OutputTransformerType>& _LEGACY_OUTPUT_TRANSFORMER_TYPES();

// Deprecated since 0.6 (removed in 0.7): warns, then builds the transformer with
// `event_emitter` and `kwargs` as its constructor arguments.
std::shared_ptr<BaseOutputTransformer> build_output_transformer(
    const OutputTransformerTypeArg& type, EventEmitterPtr event_emitter = nullptr,
    const qorv_core::Kwargs& kwargs = {});

}  // namespace qorv_inference::output_transformer
