// Modules concerning the language model invokers schemas used in Gen AI applications.
//
// No export list: each provider vocabulary is included by its own path
// ("qorv_inference/lm_invoker/schema/openai.hpp").
#pragma once
