// build_input_transformer: builds an input transformer from its type and keyword arguments.
//
//   auto filter = qorv_inference::input_transformer::build_input_transformer("filter_empty");
#pragma once

#include <memory>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/input_transformer/input_transformer_config.hpp"

namespace qorv_inference::input_transformer {

// ValueError "Invalid input transformer type: ..." for a value that names no registered type.
std::shared_ptr<BaseInputTransformer> build_input_transformer(const InputTransformerTypeArg& type,
                                                              const qorv_core::Kwargs& kwargs = {});

}  // namespace qorv_inference::input_transformer
