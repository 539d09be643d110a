// BaseEMInvoker: construction, the invocation pipeline, its span and its errors.
#include "qorv_inference/em_invoker/em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "qorv_inference/em_invoker/vector_fuser/sum_vector_fuser.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/qorv_inference/em_invoker/test_em_invoker.hpp"
#include "tests/testing/span_capture.hpp"

namespace em_invoker_test {

using namespace em_invoker_testing;
using qorv_inference::em_invoker::vector_fuser::AverageVectorFuser;
using qorv_inference::em_invoker::vector_fuser::SumVectorFuser;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::ModelProvider;
using qorv_inference::schema::VectorFuserType;
namespace exceptions = qorv_inference::exceptions;

std::string value_error(const std::function<void()>& build) {
  try {
    build();
  } catch (const qorv_core::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

TEST(BaseEMInvokerConstruction, DefaultsWithOnlyAModelId) {
  qorv_core::LogCapture logs;
  TestEMInvoker invoker(options_for());
  EXPECT_EQ(invoker.default_hyperparameters, Json::object());
  EXPECT_EQ(invoker.retry_config().timeout, 30.0);
  EXPECT_EQ(invoker.retry_config().max_retries, 0);
  EXPECT_EQ(invoker.retry_config().error_translators.size(), 1U);
  EXPECT_FALSE(invoker.truncation_config.has_value());
  EXPECT_EQ(invoker.vector_fuser, nullptr);
  EXPECT_FALSE(invoker.content_policy.has_value());
  ASSERT_NE(invoker.client_config, nullptr);
  EXPECT_EQ(invoker.model_id(), "openai/embed-test");
  EXPECT_EQ(invoker.model_provider(), "openai");
  EXPECT_EQ(invoker.model_name(), "embed-test");
  EXPECT_TRUE(logs.records("TestEMInvoker").empty());
}

TEST(BaseEMInvokerConstruction, RetryConfigIsCopiedWithItsOwnTranslatorLast) {
  auto options = options_for();
  qorv_core::RetryConfig caller = qorv_core::RetryConfig::from_json(Json{{"max_retries", 2}});
  caller.error_translators.emplace_back([](std::exception_ptr e) { return e; });
  caller.error_translators.emplace_back([](std::exception_ptr e) { return e; });
  options.retry_config = caller;
  TestEMInvoker first(options);
  TestEMInvoker second(options);
  EXPECT_EQ(caller.error_translators.size(), 2U);
  EXPECT_EQ(first.retry_config().error_translators.size(), 3U);
  EXPECT_EQ(second.retry_config().error_translators.size(), 3U);
  // A mapping naming only max_retries keeps the core default time-out, not the invoker's.
  auto mapped = options_for();
  mapped.retry_config = Json{{"max_retries", 1}};
  EXPECT_EQ(TestEMInvoker(mapped).retry_config().timeout,
            qorv_core::RetryConfig::from_json(Json{{"max_retries", 1}}).timeout);
}

TEST(BaseEMInvokerConstruction, VectorFuserForms) {
  auto by_type = options_for();
  by_type.vector_fuser = VectorFuserType::AVERAGE;
  auto average = std::dynamic_pointer_cast<AverageVectorFuser>(TestEMInvoker(by_type).vector_fuser);
  ASSERT_NE(average, nullptr);
  EXPECT_FALSE(average->weights.has_value());

  auto by_mapping = options_for();
  const Json mapping = {{"type", "average"}, {"weights", {1, 3}}};
  by_mapping.vector_fuser = mapping;
  average = std::dynamic_pointer_cast<AverageVectorFuser>(TestEMInvoker(by_mapping).vector_fuser);
  ASSERT_NE(average, nullptr);
  EXPECT_EQ(average->weights, (std::vector<double>{1, 3}));
  EXPECT_TRUE(std::get<Json>(*by_mapping.vector_fuser).contains("type"));

  auto object = options_for();
  auto fuser = std::make_shared<SumVectorFuser>();
  object.vector_fuser = std::static_pointer_cast<
      qorv_inference::em_invoker::vector_fuser::BaseVectorFuser>(fuser);
  EXPECT_EQ(TestEMInvoker(object).vector_fuser.get(), fuser.get());

  auto missing = options_for();
  missing.vector_fuser = Json{{"weights", {1}}};
  EXPECT_EQ(value_error([&] { TestEMInvoker invoker(missing); }),
            "Missing the 'type' key in the vector fuser configuration.");
  auto sum_with_weights = options_for();
  sum_with_weights.vector_fuser = Json{{"type", "sum"}, {"weights", {1}}};
  EXPECT_THROW(TestEMInvoker invoker(sum_with_weights), qorv_core::TypeError);
}

TEST(BaseEMInvokerConstruction, HyperparametersAndSettingsRecords) {
  auto empty = options_for();
  empty.default_hyperparameters = Json::object();
  EXPECT_EQ(TestEMInvoker(empty).default_hyperparameters, Json::object());
  auto given = options_for();
  given.default_hyperparameters = Json{{"dimensions", 8}};
  EXPECT_EQ(TestEMInvoker(given).default_hyperparameters, (Json{{"dimensions", 8}}));

  auto truncation = options_for();
  truncation.truncation_config = Json{{"max_length", 0}};
  EXPECT_THROW(TestEMInvoker invoker(truncation), qorv_core::ValueError);

  auto azure = options_for();
  azure.model_id.provider = ModelProvider::AZURE_OPENAI;
  EXPECT_EQ(TestEMInvoker(azure).model_provider(), "azure-openai");
}

TEST(BaseEMInvokerConstruction, ClientConfigWarnsWithoutAPersistentClient) {
  qorv_core::LogCapture logs;
  auto options = options_for();
  options.client_config = Json::object();
  TestEMInvoker plain(options);
  EXPECT_EQ(logs.texts("TestEMInvoker", qorv_core::LogLevel::WARNING),
            (std::vector<std::string>{
                "client_config is not supported by 'TestEMInvoker'. Ignoring client_config."}));
  EXPECT_NE(plain.client_config, nullptr);
  logs.clear();
  TestEMInvoker persistent(options, {.class_name = "KeepsClient", .persistent = true});
  EXPECT_TRUE(logs.records("KeepsClient").empty());
}

TEST(BaseEMInvokerPipeline, OneContentOneVectorAListAList) {
  TestEMInvoker invoker(options_for());
  EXPECT_EQ(run(invoker.invoke(EMContent("hello"))), (Vector{1}));
  std::vector<EMContent> one = {"hello"};
  EXPECT_EQ(run(invoker.invoke(std::move(one))), (std::vector<Vector>{{1}}));
  EXPECT_EQ(invoker.calls, 2);
}

TEST(BaseEMInvokerPipeline, TuplesAreFlattenedAndFusedByPosition) {
  auto options = options_for();
  options.vector_fuser = VectorFuserType::SUM;
  TestEMInvoker invoker(options);
  invoker.respond = [](const std::vector<EMContent>& items) {
    std::vector<Vector> out;
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back({static_cast<double>(10 * i)});
    return out;
  };
  std::vector<EMContent> input = {"a", std::vector<EMContentPart>{"b", "c"}, "d"};
  const auto vectors = run(invoker.invoke(std::move(input)));
  ASSERT_EQ(invoker.received.size(), 1U);
  EXPECT_EQ(invoker.received[0].size(), 4U);
  EXPECT_EQ(vectors, (std::vector<Vector>{{0}, {10 + 20}, {30}}));
}

TEST(BaseEMInvokerPipeline, HyperparametersAreTheDefaultsOrTheCallersNeverMerged) {
  auto options = options_for();
  options.default_hyperparameters = Json{{"dimensions", 8}};
  TestEMInvoker invoker(options);
  run(invoker.invoke(EMContent("x")));
  run(invoker.invoke(EMContent("x"), Json::object()));
  run(invoker.invoke(EMContent("x"), Json{{"user", "u1"}}));
  EXPECT_EQ(invoker.received_hyperparameters,
            (std::vector<Json>{{{"dimensions", 8}}, Json::object(), {{"user", "u1"}}}));
  EXPECT_EQ(invoker.default_hyperparameters, (Json{{"dimensions", 8}}));
}

TEST(BaseEMInvokerPipeline, SpanCarriesTheCallAndFiltersAttributes) {
  qorv_testing::SpanCapture spans;
  qorv_core::LogCapture logs;
  TestEMInvoker invoker(options_for());
  run(invoker.invoke(EMContent("x"), std::nullopt,
                     Json{{"tags", {"a"}}, {"gen_ai.operation.name", "chat"}, {"user", "u1"}}));
  const auto span = spans.only("embeddings embed-test");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("gen_ai.operation.name")), "embeddings");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("gen_ai.provider.name")), "openai");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("gen_ai.request.model")), "embed-test");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("user")), "u1");
  EXPECT_FALSE(span.attributes.contains("tags"));
  EXPECT_FALSE(span.attributes.contains("error.type"));
  EXPECT_TRUE(logs.contains("Invoking 'openai/embed-test'"));

  TestEMInvoker unnamed(options_for(""));
  run(unnamed.invoke(EMContent("x")));
  const auto bare = spans.only("embeddings");
  EXPECT_FALSE(bare.attributes.contains("gen_ai.request.model"));
}

TEST(BaseEMInvokerPipeline, ProviderFailuresAreTranslatedInsideTheSpan) {
  qorv_testing::SpanCapture spans;
  TestEMInvoker invoker(options_for());
  qorv_clients::ProviderError rate_limited("openai.RateLimitError", "Rate limit reached");
  rate_limited.status_code = 429;
  invoker.error = std::make_exception_ptr(rate_limited);
  const auto error = failure_of(invoker.invoke(EMContent("x")));
  const auto* translated = exceptions::as_invoker_error(error);
  ASSERT_NE(translated, nullptr);
  EXPECT_EQ(translated->class_name(), "ProviderRateLimitError");
  EXPECT_EQ(invoker.calls, 1);
  EXPECT_EQ(std::get<std::string>(*spans.only("embeddings embed-test").attributes.find("error.type")),
            "ProviderRateLimitError");
}

TEST(BaseEMInvokerPipeline, TheRetryTimeOutReachesTheCallerAsItIs) {
  auto options = options_for();
  options.retry_config = Json{{"timeout", 0.05}};
  TestEMInvoker invoker(options);
  invoker.delay = std::chrono::milliseconds(5000);
  const auto error = failure_of(invoker.invoke(EMContent("x")));
  EXPECT_THROW(std::rethrow_exception(error), qorv_core::TimeoutError);
}

TEST(BaseEMInvokerPipeline, FusionFailuresAreTranslatedWithTheirCause) {
  auto options = options_for();
  options.vector_fuser = VectorFuserType::AVERAGE;
  TestEMInvoker invoker(options);
  std::vector<EMContent> input = {"a", std::vector<EMContentPart>{}};
  const auto error = failure_of(invoker.invoke(std::move(input)));
  const auto* translated = exceptions::as_invoker_error(error);
  ASSERT_NE(translated, nullptr);
  ASSERT_TRUE(translated->error());
  try {
    std::rethrow_exception(translated->error());
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Vectors cannot be empty.");
  }
}

TEST(BaseEMInvokerPipeline, AnswersThatDoNotMatchTheInputsFail) {
  qorv_testing::SpanCapture spans;
  struct Case {
    std::vector<Vector> answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{1}}, "The provider returned 1 vectors for 2 inputs."},
      {{{1}, {2}, {3}}, "The provider returned 3 vectors for 2 inputs."},
      {{{1}, {}}, "The provider returned an empty vector for input 1 of 2."},
  };
  for (const auto& c : cases) {
    TestEMInvoker invoker(options_for());
    invoker.respond = [&c](const std::vector<EMContent>&) { return c.answer; };
    std::vector<EMContent> input = {"a", "b"};
    const auto error = failure_of(invoker.invoke(std::move(input)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.message;
    EXPECT_EQ(invoker_error->class_name(), "ProviderInternalError");
    EXPECT_NE(std::string(invoker_error->what()).find(c.message), std::string::npos)
        << invoker_error->what();
  }
  for (const auto& span : spans.named("embeddings embed-test")) {
    EXPECT_EQ(std::get<std::string>(*span.attributes.find("error.type")), "ProviderInternalError");
  }
}

TEST(BaseEMInvokerPipeline, AnEmptyListStillMakesOneCall) {
  qorv_testing::SpanCapture spans;
  auto options = options_for();
  options.vector_fuser = VectorFuserType::SUM;
  TestEMInvoker invoker(options);
  EXPECT_TRUE(run(invoker.invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(invoker.calls, 1);
  EXPECT_EQ(spans.named("embeddings embed-test").size(), 1U);
}

TEST(BaseEMInvokerPipeline, ReleaseWithoutAClientDoesNothing) {
  TestEMInvoker invoker(options_for());
  run(invoker.release_resources());
  EXPECT_EQ(run(invoker.invoke(EMContent("x"))), (Vector{1}));
}

}  // namespace em_invoker_test
