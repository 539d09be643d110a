// Modules concerning the language model invokers used in Gen AI applications.
//
// Export list: the provider invokers, then build_lm_invoker. BaseLMInvoker is reached through
// "qorv_inference/lm_invoker/base_lm_invoker.hpp", the mixins and the operation namespaces
// through their own packages.
#pragma once

#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
