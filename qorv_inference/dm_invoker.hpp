// The dm_invoker package: the decision-model invokers and their builder.
#pragma once

#include "qorv_inference/dm_invoker/build_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
