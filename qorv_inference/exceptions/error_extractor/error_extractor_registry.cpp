/*
 * Maps each listed provider to an extractor class and looks classes up from that table. The table
 * is built on first use through make_provider_extractor, which checks each row's strategies and
 * adds the common one at the end where needed. Lookups return the shared class value, and callers
 * then make() their own extractor from it. A provider without a row falls back to the common
 * class.
 */
#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"

#include "qorv_inference/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/embedding_strategies.hpp"
#include "qorv_inference/exceptions/extractor_strategy/google_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/jina_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/litellm_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/openai_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/openrouter_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/typesafe_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/xai_strategy.hpp"

namespace qorv_inference::exceptions::error_extractor {

using namespace extractor_strategy;
using schema::ModelProvider;

const ExtractorMap& EXTRACTOR_MAP() {
  // A function-local static is initialised once even with concurrent callers, and later calls see
  // the same class objects. If a row throws while being built, the exception reaches the caller
  // and the next call tries again.
  static const ExtractorMap map = [] {
    // Shorthand for rows with a single provider strategy; the ANTHROPIC row, for example, ends up
    // asking the Anthropic strategy and then the common one.
    auto one = [](StrategyClass c) { return make_provider_extractor({std::move(c)}); };
    ExtractorMap m;
    m.emplace_back(ModelProvider::ANTHROPIC, one(strategy_class<AnthropicExtractionStrategy>()));
    // Rows that reuse a strategy still get separate class objects: this one and the OPENAI row
    // have equal names but do not compare equal.
    m.emplace_back(ModelProvider::AZURE_OPENAI, one(strategy_class<OpenAIExtractionStrategy>()));
    m.emplace_back(ModelProvider::BEDROCK, one(strategy_class<BedrockExtractionStrategy>()));
    m.emplace_back(ModelProvider::COHERE, one(strategy_class<CohereExtractionStrategy>()));
    m.emplace_back(ModelProvider::DATASAUR, one(strategy_class<OpenAIExtractionStrategy>()));
    m.emplace_back(ModelProvider::DEEPSEEK, one(strategy_class<OpenAIExtractionStrategy>()));
    m.emplace_back(ModelProvider::GOOGLE, one(strategy_class<GoogleExtractionStrategy>()));
    m.emplace_back(ModelProvider::JINA, one(strategy_class<JinaExtractionStrategy>()));
    // The first strategy names the class and is asked before the five provider strategies.
    // LangChainErrorExtractor lists the same six in the same order, so a change here usually
    // belongs there too.
    m.emplace_back(ModelProvider::LANGCHAIN,
                   make_provider_extractor({strategy_class<LangChainExtractionStrategy>(),
                                            strategy_class<OpenAIExtractionStrategy>(),
                                            strategy_class<AnthropicExtractionStrategy>(),
                                            strategy_class<BedrockExtractionStrategy>(),
                                            strategy_class<CohereExtractionStrategy>(),
                                            strategy_class<GoogleExtractionStrategy>()}));
    m.emplace_back(ModelProvider::LITELLM, one(strategy_class<LiteLLMExtractionStrategy>()));
    m.emplace_back(ModelProvider::OPENAI, one(strategy_class<OpenAIExtractionStrategy>()));
    // Order matters here: a failure that both strategies recognise takes its error from the
    // OpenRouter one, and the plain OpenAI strategy sees only what that one declines.
    m.emplace_back(ModelProvider::OPENAI_CHAT_COMPLETIONS,
                   make_provider_extractor({strategy_class<OpenRouterOpenAIExtractionStrategy>(),
                                            strategy_class<OpenAIExtractionStrategy>()}));
    // The class takes its name from the TypeSafe strategy, because that one comes first.
    m.emplace_back(ModelProvider::OPENROUTER,
                   make_provider_extractor({strategy_class<TypeSafeExtractionStrategy>(),
                                            strategy_class<OpenRouterOpenAIExtractionStrategy>()}));
    m.emplace_back(ModelProvider::PORTKEY, one(strategy_class<OpenAIExtractionStrategy>()));
    m.emplace_back(ModelProvider::SEA_LION, one(strategy_class<OpenAIExtractionStrategy>()));
    m.emplace_back(ModelProvider::TWELVELABS, one(strategy_class<TwelveLabsExtractionStrategy>()));
    m.emplace_back(ModelProvider::TYPESAFE, one(strategy_class<TypeSafeExtractionStrategy>()));
    m.emplace_back(ModelProvider::VOYAGE, one(strategy_class<VoyageExtractionStrategy>()));
    m.emplace_back(ModelProvider::XAI, one(strategy_class<XAIExtractionStrategy>()));
    return m;
  }();
  return map;
}

ExtractorClass get_error_extractor(std::optional<ModelProvider> provider) {
  // No provider and a provider without a row both end at the common class, so the result is never
  // null.
  if (provider) {
    for (const auto& [p, cls] : EXTRACTOR_MAP()) {
      if (p == *provider) return cls;
    }
  }
  return CommonErrorExtractor::cls();
}

std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors() {
  std::vector<std::unique_ptr<BaseErrorExtractor>> out;
  // Rows are not merged by strategy: the six built on the OpenAI strategy alone each add their own
  // extractor, giving nineteen in total.
  for (const auto& [p, cls] : EXTRACTOR_MAP()) out.push_back(cls->make());
  return out;
}

}  // namespace qorv_inference::exceptions::error_extractor
