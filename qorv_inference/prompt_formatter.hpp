// The prompt_formatter package: AgnosticPromptFormatter, HuggingFacePromptFormatter,
// LlamaPromptFormatter, MistralPromptFormatter, OpenAIPromptFormatter.
#pragma once

#include "qorv_inference/prompt_formatter/agnostic_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/llama_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/mistral_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/openai_prompt_formatter.hpp"
