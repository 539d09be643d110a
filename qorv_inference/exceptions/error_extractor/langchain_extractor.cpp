/*
 * Defines an extractor with a fixed strategy list, built directly through the base constructor and
 * not through make_provider_extractor. Its resolve() is the inherited one, so the order in which
 * the list is filled is the order of the questions.
 */
#include "qorv_inference/exceptions/error_extractor/langchain_extractor.hpp"

#include "qorv_inference/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/google_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/openai_strategy.hpp"

namespace qorv_inference::exceptions::error_extractor {
namespace {

std::vector<std::unique_ptr<BaseExtractionStrategy>> langchain_strategies() {
  using namespace extractor_strategy;
  std::vector<std::unique_ptr<BaseExtractionStrategy>> s;
  // Asked first, so its reading of a failure takes precedence over that of the provider strategies
  // after it.
  s.push_back(std::make_unique<LangChainExtractionStrategy>());
  s.push_back(std::make_unique<OpenAIExtractionStrategy>());
  s.push_back(std::make_unique<AnthropicExtractionStrategy>());
  s.push_back(std::make_unique<BedrockExtractionStrategy>());
  s.push_back(std::make_unique<CohereExtractionStrategy>());
  s.push_back(std::make_unique<GoogleExtractionStrategy>());
  // Added by hand because the base constructor appends nothing itself; it stays last so that the
  // more specific strategies answer first.
  s.push_back(std::make_unique<CommonExtractionStrategy>());
  return s;
}

}  // namespace

LangChainErrorExtractor::LangChainErrorExtractor() : BaseErrorExtractor(langchain_strategies()) {}

}  // namespace qorv_inference::exceptions::error_extractor
