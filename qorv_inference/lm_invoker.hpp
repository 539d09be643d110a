// The lm_invoker package: the base language-model invoker and what provider invokers share.
#pragma once

#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/mixin.hpp"
#include "qorv_inference/lm_invoker/operations.hpp"

namespace qorv_inference::lm_invoker {}  // namespace qorv_inference::lm_invoker
