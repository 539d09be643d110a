// The extraction strategies of every provider client library. BaseExtractionStrategy,
// JinaExtractionStrategy and OpenRouterOpenAIExtractionStrategy come from their own headers.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/embedding_strategies.hpp"
#include "qorv_inference/exceptions/extractor_strategy/google_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/litellm_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/openai_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/typesafe_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/xai_strategy.hpp"
