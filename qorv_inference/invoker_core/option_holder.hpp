// invoker_core's name for qorv_core::OptionHolder<T> (the holder lives below schema and
// prompt_builder, which hold members with it too).
//
//   #include "qorv_inference/invoker_core/invoker_options.hpp"
//   namespace core = qorv_inference::invoker_core;
//   core::RetryConfigOption retry = qorv_core::Json{{"max_retries", 2}};
//   if (retry) {
//     const core::RetryConfigArg& given = *retry;
//     bool mapping = std::holds_alternative<qorv_core::Json>(given);
//   }
#pragma once

#include "qorv_core/option_holder.hpp"

namespace qorv_inference::invoker_core {

using qorv_core::option_held_value;
using qorv_core::OptionHolder;

}  // namespace qorv_inference::invoker_core
