#include "qorv_inference/schema/token_usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace token_usage_test {

using qorv_core::Json;
using testing::error_of;

template <typename A, typename B>
concept Addable = requires(A a, B b) {
  a + b;
};

constexpr const char* EMPTY =
    "TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, "
    "output_token_details=None)";
constexpr const char* FULL =
    "TokenUsage(input_tokens=100, output_tokens=50, input_token_details=InputTokenDetails("
    "cache_write_tokens=20, cached_tokens=30, uncached_tokens=50), output_token_details="
    "OutputTokenDetails(thinking_tokens=10, response_tokens=40))";

TEST(TokenUsage, PrintoutListsAllFourFieldsInOrder) {
  EXPECT_EQ(TokenUsage{}.repr(), EMPTY);
  EXPECT_EQ(TokenUsage{}.str(), EMPTY);
  const auto usage = TokenUsage::from_token_details(100, 50, 30, 20, 10);
  EXPECT_EQ(usage.repr(), FULL);
  EXPECT_EQ(usage.input_token_details->str(),
            "cache_write_tokens=20 cached_tokens=30 uncached_tokens=50");
  EXPECT_EQ(usage.output_token_details->repr(),
            "OutputTokenDetails(thinking_tokens=10, response_tokens=40)");
}

TEST(TokenUsage, FromTokenDetailsDerivesOrRejects) {
  using O = std::optional<std::int64_t>;
  struct Case {
    O input, output, cached, cache_write, thinking;
    std::string error;  // empty: builds
    std::int64_t uncached = 0, response = 0;
  };
  const O none;
  const std::vector<Case> cases = {
      {none, none, none, none, none, "", 0, 0},
      {100, 50, 30, 20, 10, "", 50, 40},
      {50, 10, 30, 20, 10, "", 0, 0},  // equality passes both tests
      {10, none, 8, 3, none,
       "ValueError: Cached tokens (8) plus cache write tokens (3) cannot be greater than input "
       "tokens (10)."},
      {none, none, 5, none, none,
       "ValueError: Cached tokens (5) plus cache write tokens (0) cannot be greater than input "
       "tokens (0)."},
      {none, none, none, none, 5,
       "ValueError: Thinking tokens (5) cannot be greater than output tokens (0)."},
      {-1, none, none, none, none,
       "ValueError: Cached tokens (0) plus cache write tokens (0) cannot be greater than input "
       "tokens (-1)."},
      {1, 0, 2, 0, 5,  // both tests fail: only the cache one is reported
       "ValueError: Cached tokens (2) plus cache write tokens (0) cannot be greater than input "
       "tokens (1)."},
      {10, none, -2, none, none,
       "ValueError: InputTokenDetails.cached_tokens: Input should be greater than or equal to 0, "
       "got -2"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] {
                  TokenUsage::from_token_details(c.input, c.output, c.cached, c.cache_write,
                                                 c.thinking);
                }),
                c.error);
      continue;
    }
    const auto u =
        TokenUsage::from_token_details(c.input, c.output, c.cached, c.cache_write, c.thinking);
    ASSERT_TRUE(u.input_token_details && u.output_token_details);
    EXPECT_EQ(u.input_token_details->uncached_tokens, c.uncached);
    EXPECT_EQ(u.output_token_details->response_tokens, c.response);
    EXPECT_EQ(u.input_token_details->cached_tokens, c.cached.value_or(0));
    EXPECT_EQ(u.output_token_details->thinking_tokens, c.thinking.value_or(0));
  }
}

TEST(TokenUsage, ValidationChecksCountsThenBreakdownSums) {
  struct Case {
    Json input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"input_tokens", -1}},
       "ValueError: TokenUsage.input_tokens: Input should be greater than or equal to 0, got -1"},
      {{{"input_tokens", 10}, {"input_token_details", {{"cached_tokens", 4}}}},
       "ValueError: Input token details must sum to input tokens."},
      {{{"input_tokens", 10},
        {"input_token_details", {{"cached_tokens", 4}, {"uncached_tokens", 6}}}},
       ""},
      {{{"input_tokens", 7}, {"input_token_details", Json::object()}},
       "ValueError: Input token details must sum to input tokens."},
      {{{"input_token_details", Json::object()}, {"output_token_details", Json::object()}}, ""},
      {{{"output_tokens", 3}, {"output_token_details", {{"thinking_tokens", 1}}}},
       "ValueError: Output token details must sum to output tokens."},
      {{{"input_tokens", 1},
        {"output_tokens", 1},
        {"input_token_details", Json::object()},
        {"output_token_details", Json::object()}},
       "ValueError: Input token details must sum to input tokens."},
      {{{"input_tokens", 1.5}},
       "ValueError: TokenUsage.input_tokens: Input should be a valid integer, got 1.5"},
      {{{"input_token_details", {{"cached_tokens", -3}}}},
       "ValueError: TokenUsage.input_token_details: InputTokenDetails.cached_tokens: Input should "
       "be greater than or equal to 0, got -3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)c.input.get<TokenUsage>(); }),
              c.error.empty() ? "<no error>" : c.error)
        << c.input.dump();
  }
}

TEST(TokenUsage, AdditionKeepsBreakdownsOnlyWhenBothHaveThem) {
  const auto a = TokenUsage::from_token_details(100, 50, 30, 20, 10);
  const auto zero = TokenUsage::from_token_details();
  EXPECT_EQ((a + a).repr(),
            "TokenUsage(input_tokens=200, output_tokens=100, input_token_details=InputTokenDetails("
            "cache_write_tokens=40, cached_tokens=60, uncached_tokens=100), output_token_details="
            "OutputTokenDetails(thinking_tokens=20, response_tokens=80))");
  EXPECT_EQ(a + zero, a);  // an all-zero breakdown is present
  for (const auto& sum : {a + TokenUsage{}, TokenUsage{} + a}) {
    EXPECT_EQ(sum.input_tokens, 100);
    EXPECT_EQ(sum.output_tokens, 50);
    EXPECT_FALSE(sum.input_token_details);
    EXPECT_FALSE(sum.output_token_details);
  }
  TokenUsage only_output = a;
  only_output.input_token_details.reset();
  const auto mixed = a + only_output;
  EXPECT_FALSE(mixed.input_token_details);
  EXPECT_EQ(mixed.output_token_details,
            (OutputTokenDetails{.thinking_tokens = 20, .response_tokens = 80}));
  EXPECT_EQ(a, TokenUsage::from_token_details(100, 50, 30, 20, 10));  // operands unchanged

  // A total starts from a usage: there is no sum with a plain number or a breakdown.
  static_assert(!Addable<TokenUsage, int> && !Addable<int, TokenUsage>);
  static_assert(!Addable<TokenUsage, InputTokenDetails> && Addable<TokenUsage, TokenUsage>);
}

TEST(TokenUsage, SumsPastTheCountRangeAreRefused) {
  const TokenUsage big{.input_tokens = INT64_MAX};
  EXPECT_THAT(error_of([&] { (void)(big + big); }),
              ::testing::StartsWith("ValueError: Token count overflow"));
}

TEST(TokenUsage, MappingFormRoundTripsInFieldOrder) {
  const auto u = TokenUsage::from_token_details(100, 50, 30, 20, 10);
  const Json j = u;
  EXPECT_EQ(
      j.dump(),
      R"({"input_tokens":100,"output_tokens":50,"input_token_details":{"cache_write_tokens":20,)"
      R"("cached_tokens":30,"uncached_tokens":50},"output_token_details":{"thinking_tokens":10,)"
      R"("response_tokens":40}})");
  EXPECT_EQ(j.get<TokenUsage>(), u);
  EXPECT_EQ(Json(TokenUsage{}).get<TokenUsage>(), TokenUsage{});
}

}  // namespace token_usage_test
}  // namespace qorv_inference::schema
