// Modules concerning the file operations of an LM invoker.
//
// Export list: AnthropicFileOperations, FileOperations, OpenAIFileOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"
