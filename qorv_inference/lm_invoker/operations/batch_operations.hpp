// Modules concerning the batch operations of an LM invoker.
//
// Export list: AnthropicBatchOperations, BatchOperations, OpenAIBatchOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
