// Modules concerning the request processor modules to perform model inferences in Gen AI
// applications.
//
// Exports: LMInvokerCascade, LMRequestProcessor, UsesLM, build_lm_request_processor.
// FallbackLMRequestProcessor is reached through request_processor/lm_request_processor.hpp.
#pragma once

#include "qorv_inference/request_processor/build_lm_request_processor.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"
#include "qorv_inference/request_processor/uses_lm_mixin.hpp"
