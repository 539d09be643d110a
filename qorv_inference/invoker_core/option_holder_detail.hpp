// QORV_OPTION_HOLDER_INSTANTIATE for the library files that instantiate invoker_core's
// holders inside namespace qorv_inference::invoker_core.
#pragma once

#include "qorv_core/option_holder_detail.hpp"
#include "qorv_inference/invoker_core/option_holder.hpp"

// Written inside `namespace qorv_inference::invoker_core {` (one nested definition, which one
// brace closes); T is an alias declared there. The instantiation must sit in a namespace
// enclosing qorv_core, so the macro steps out to global scope and back in.
#define QORV_OPTION_HOLDER_INSTANTIATE(T)                                \
  } /* namespace qorv_inference::invoker_core */                         \
  QORV_CORE_OPTION_HOLDER_INSTANTIATE(::qorv_inference::invoker_core::T) \
  namespace qorv_inference::invoker_core {
