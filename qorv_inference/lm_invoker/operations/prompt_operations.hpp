// The prompt_operations package: PromptOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
