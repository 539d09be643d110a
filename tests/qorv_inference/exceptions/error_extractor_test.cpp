/*
 * Checks how strategy classes are assembled into extractor classes and how an extractor picks its
 * answer. make_provider_extractor turns a list of strategy classes into an extractor class, make()
 * creates an instance of it, and names() reduces that instance to its strategies' class names so
 * that content and order can be compared. The same comparison then runs over each registry row and
 * over the hand-written LangChain extractor. Order matters throughout, because resolve() lets the
 * first strategy that recognises an error decide.
 */
#include "qorv_inference/exceptions/error_extractor/error_extractor.hpp"

#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"
#include "qorv_inference/exceptions/error_extractor/langchain_extractor.hpp"
#include "qorv_inference/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/openai_strategy.hpp"

namespace qorv_inference::exceptions::error_extractor {
namespace {

using namespace extractor_strategy;
using schema::ModelProvider;

std::vector<std::string> names(const BaseErrorExtractor& e) {
  std::vector<std::string> out;
  for (const auto& s : e.strategies()) out.push_back(s->class_name());
  return out;
}

// Stands for a provider's own refinement of the common strategy: it must count as the common one,
// so that no second copy is appended.
class DerivedCommonExtractionStrategy : public CommonExtractionStrategy {
 public:
  std::string class_name() const override { return "DerivedCommonExtractionStrategy"; }
};
// Lacks the required "ExtractionStrategy" ending, from which the extractor's name is derived.
class BadName : public CommonExtractionStrategy {
 public:
  std::string class_name() const override { return "BadName"; }
};
// Carries the suffix twice, to show what happens to an occurrence that is not at the end of the
// name.
class DoubleExtractionStrategyExtractionStrategy : public OpenAIExtractionStrategy {
 public:
  std::string class_name() const override { return "DoubleExtractionStrategyExtractionStrategy"; }
};

TEST(MakeProviderExtractor, AppendsTheCommonStrategyUnlessPresent) {
  auto one = make_provider_extractor({strategy_class<AnthropicExtractionStrategy>()});
  EXPECT_EQ(one->name(), "AnthropicErrorExtractor");
  EXPECT_EQ(names(*one->make()),
            (std::vector<std::string>{"AnthropicExtractionStrategy", "CommonExtractionStrategy"}));

  // The check accepts subclasses, not just the exact class: nothing is appended, and the derived
  // strategy keeps its first place instead of being moved to the end.
  auto with_derived = make_provider_extractor({strategy_class<DerivedCommonExtractionStrategy>(),
                                               strategy_class<AnthropicExtractionStrategy>()});
  EXPECT_EQ(
      names(*with_derived->make()),
      (std::vector<std::string>{"DerivedCommonExtractionStrategy", "AnthropicExtractionStrategy"}));

  // Building from the common strategy alone gives a class with the built-in's name but another
  // identity, so code that asks "is this the common extractor?" must compare classes, not names.
  auto common = make_provider_extractor({strategy_class<CommonExtractionStrategy>()});
  EXPECT_EQ(common->name(), "CommonErrorExtractor");
  EXPECT_NE(common, CommonErrorExtractor::cls());
  EXPECT_EQ(names(*common->make()), (std::vector<std::string>{"CommonExtractionStrategy"}));

  // Each occurrence of "ExtractionStrategy" is replaced by "ErrorExtractor", not just the last
  // one: "Double" + suffix + suffix becomes "Double" + two replacements.
  EXPECT_EQ(make_provider_extractor({strategy_class<DoubleExtractionStrategyExtractionStrategy>()})
                ->name(),
            "DoubleErrorExtractorErrorExtractor");
}

TEST(MakeProviderExtractor, RejectsBadInput) {
  try {
    make_provider_extractor({});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "strategy_classes cannot be empty.");
  }
  // One badly named class rejects the whole list, even with a valid one beside it.
  try {
    make_provider_extractor(
        {strategy_class<BadName>(), strategy_class<OpenAIExtractionStrategy>()});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "BadName must end with 'ExtractionStrategy' for proper naming convention.");
  }
  // A StrategyClass pairs a name with a factory. This factory throws, as a class that needs
  // constructor arguments would.
  const StrategyClass needs_args{
      "NeedsArgsExtractionStrategy", []() -> std::unique_ptr<BaseExtractionStrategy> {
        throw qorv_core::TypeError("__init__() missing 1 required positional argument: 'x'");
      }};
  try {
    // The error comes from make_provider_extractor itself, before make() is called, so a strategy
    // that cannot be built is found when the class is defined and not when the first provider
    // error arrives.
    make_provider_extractor({strategy_class<OpenAIExtractionStrategy>(), needs_args});
    FAIL();
  } catch (const qorv_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "NeedsArgsExtractionStrategy must be instantiable with no arguments.");
    // The construction's error is attached as the cause.
    try {
      // Rethrows the nested exception if there is one and otherwise just returns, so the failure
      // on the next line is reached when no cause was attached.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const qorv_core::TypeError& cause) {
      EXPECT_NE(std::string(cause.what()).find("required positional"), std::string::npos);
    }
  }
}

TEST(BaseErrorExtractor, ResolveOrderAndFallback) {
  // With no strategies, resolve() has nothing to ask and falls back to InvokerRuntimeError with
  // its default message, prefixed by the invoker name "C".
  BaseErrorExtractor empty({});
  const auto runtime = empty.resolve(std::make_exception_ptr(std::runtime_error("x")), "C");
  EXPECT_EQ(as_invoker_error(runtime)->class_name(), "InvokerRuntimeError");
  EXPECT_EQ(as_invoker_error(runtime)->code(), "QORV-INF-RUNTIME");
  EXPECT_EQ(as_invoker_error(runtime)->message(),
            "[C] " + std::string(InvokerRuntimeError::DEFAULT_MESSAGE));

  // Both know a 429 status error; the first in order decides (Anthropic reads status_code,
  // the common strategy the response).
  qorv_clients::ProviderError e("anthropic.RateLimitError", "slow");
  e.status_code = 429;
  e.response = qorv_clients::ProviderResponse{.status_code = 429, .headers = {}};
  e.response->headers.add("retry-after", "3");
  // The vector is filled by push_back because an initializer list would copy its elements, which
  // unique_ptr forbids.
  std::vector<std::unique_ptr<BaseExtractionStrategy>> s;
  s.push_back(std::make_unique<AnthropicExtractionStrategy>());
  s.push_back(std::make_unique<CommonExtractionStrategy>());
  BaseErrorExtractor ordered(std::move(s));
  const auto out = ordered.resolve(std::make_exception_ptr(e), "C");
  // The hint shows who decided: Anthropic's strategy turns "retry-after: 3" into 3, whereas the
  // common strategy gives no hint for a 429, as the PERPLEXITY case of the translator tests
  // expects.
  EXPECT_EQ(as_invoker_error(out)->recovery()->retry_after_seconds, 3);

  // An error that is already an invoker error comes back as the same exception object. Comparing
  // exception_ptr values checks identity, so a copy would fail here.
  const auto own = std::make_exception_ptr(ProviderAuthError());
  EXPECT_EQ(empty.resolve(own, "C"), own);
}

TEST(ErrorExtractorRegistry, RowsInOrderWithTheirStrategies) {
  // The rows are compared by index, so this list must follow the registry's order. The trailing
  // common strategy is left out here and added in the loop below.
  const std::vector<std::pair<ModelProvider, std::vector<std::string>>> want = {
      {ModelProvider::ANTHROPIC, {"AnthropicExtractionStrategy"}},
      {ModelProvider::AZURE_OPENAI, {"OpenAIExtractionStrategy"}},
      {ModelProvider::BEDROCK, {"BedrockExtractionStrategy"}},
      {ModelProvider::COHERE, {"CohereExtractionStrategy"}},
      {ModelProvider::DATASAUR, {"OpenAIExtractionStrategy"}},
      {ModelProvider::DEEPSEEK, {"OpenAIExtractionStrategy"}},
      {ModelProvider::GOOGLE, {"GoogleExtractionStrategy"}},
      {ModelProvider::JINA, {"JinaExtractionStrategy"}},
      {ModelProvider::LANGCHAIN,
       {"LangChainExtractionStrategy", "OpenAIExtractionStrategy", "AnthropicExtractionStrategy",
        "BedrockExtractionStrategy", "CohereExtractionStrategy", "GoogleExtractionStrategy"}},
      {ModelProvider::LITELLM, {"LiteLLMExtractionStrategy"}},
      {ModelProvider::OPENAI, {"OpenAIExtractionStrategy"}},
      {ModelProvider::OPENAI_CHAT_COMPLETIONS,
       {"OpenRouterOpenAIExtractionStrategy", "OpenAIExtractionStrategy"}},
      {ModelProvider::OPENROUTER,
       {"TypeSafeExtractionStrategy", "OpenRouterOpenAIExtractionStrategy"}},
      {ModelProvider::PORTKEY, {"OpenAIExtractionStrategy"}},
      {ModelProvider::SEA_LION, {"OpenAIExtractionStrategy"}},
      {ModelProvider::TWELVELABS, {"TwelveLabsExtractionStrategy"}},
      {ModelProvider::TYPESAFE, {"TypeSafeExtractionStrategy"}},
      {ModelProvider::VOYAGE, {"VoyageExtractionStrategy"}},
      {ModelProvider::XAI, {"XAIExtractionStrategy"}},
  };
  const auto& map = EXTRACTOR_MAP();
  // Must stop the test on a mismatch, since the loop indexes map by the size of want.
  ASSERT_EQ(map.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(map[i].first, want[i].first);
    auto strategies = want[i].second;
    strategies.push_back("CommonExtractionStrategy");
    EXPECT_EQ(names(*map[i].second->make()), strategies) << to_string(want[i].first);
  }
  // The six OpenAI rows are distinct classes of the same name.
  EXPECT_NE(map[1].second, map[4].second);
  EXPECT_EQ(map[1].second->name(), map[4].second->name());

  // Providers without a row, and no provider at all, share the one built-in common class, hence
  // the identity comparison.
  for (auto p : {ModelProvider::PERPLEXITY, ModelProvider::VLLM, ModelProvider::ZAI}) {
    EXPECT_EQ(get_error_extractor(p), CommonErrorExtractor::cls());
  }
  EXPECT_EQ(get_error_extractor(std::nullopt), CommonErrorExtractor::cls());

  const auto a = get_all_provider_extractors();
  const auto b = get_all_provider_extractors();
  ASSERT_EQ(a.size(), 19u);
  // Each call builds new strategy objects. Both vectors are still alive here, so different
  // addresses do mean different objects.
  EXPECT_NE(a[0]->strategies()[0].get(), b[0]->strategies()[0].get());
}

// The LangChain extractor exists both as a class of its own and as a registry row; a strategy
// added to one must be added to the other in the same place, or this fails.
TEST(LangChainErrorExtractor, SameStrategiesAsTheRegistryRow) {
  LangChainErrorExtractor standalone;
  const auto row = get_error_extractor(ModelProvider::LANGCHAIN)->make();
  EXPECT_EQ(names(standalone), names(*row));
  EXPECT_EQ(standalone.class_name(), row->class_name());
  // An Anthropic error carrying a status the OpenAI strategy knows resolves there first.
  qorv_clients::ProviderError e("anthropic.APIStatusError", "x");
  // The two strategies would disagree on this error: Anthropic's reads the body's "api_error" as
  // ProviderInternalError, while the status 529 leads to ProviderOverloadedError. Getting the
  // latter proves that OpenAI's strategy was asked first.
  e.status_code = 529;
  e.body = qorv_core::Json{{"error", {{"type", "api_error"}}}};
  const auto a = standalone.resolve(std::make_exception_ptr(e), "LangChainLMInvoker");
  const auto b = row->resolve(std::make_exception_ptr(e), "LangChainLMInvoker");
  EXPECT_EQ(as_invoker_error(a)->class_name(), "ProviderOverloadedError");
  EXPECT_EQ(as_invoker_error(a)->message(), as_invoker_error(b)->message());
}

}  // namespace
}  // namespace qorv_inference::exceptions::error_extractor
