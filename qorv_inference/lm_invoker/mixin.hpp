// Mixin classes for LM invokers.
#pragma once

#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"

namespace qorv_inference::lm_invoker::mixin {}  // namespace qorv_inference::lm_invoker::mixin
