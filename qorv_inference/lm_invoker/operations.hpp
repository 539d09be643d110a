// The operations package: the namespaces an LM invoker exposes (batch, file, data_store,
// skill with skill.version, prompt) and what they share.
#pragma once

#include "qorv_inference/lm_invoker/operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations.hpp"
#include "qorv_inference/lm_invoker/operations/utils.hpp"
