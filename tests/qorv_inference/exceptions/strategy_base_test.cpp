/*
 * Tests the parse() method shared by the extraction strategies, which turns a raw provider error
 * into an invoker error or returns nullptr. It goes through four stages in a fixed order: response
 * detail, message pattern, status code and exception name, and the first stage with a match
 * decides. ScriptedExtractionStrategy lets a test feed each stage separately, while
 * BareExtractionStrategy leaves the defaults in place. The retry hint is a later step that depends
 * on both the resolved class and the status.
 */
#include <gtest/gtest.h>

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {
namespace {

using qorv_core::Json;

// A strategy whose hooks and tables a test sets.
class ScriptedExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "ScriptedExtractionStrategy"; }
  // The tables are returned by reference to the members below, so a test can change them between
  // two calls of parse() on one strategy.
  const TextErrorTable& response_detail_mapping() const override { return detail_table; }
  const PatternTable& message_pattern_mapping() const override { return patterns; }
  const TextErrorTable& exception_mapping() const override { return exceptions; }
  std::optional<Json> _extract_response_detail(const RawError&) const override {
    // Takes precedence over the detail value, to imitate a reader that fails on an unexpected
    // body.
    if (detail_throws) throw std::runtime_error("broken reader");
    return detail;
  }
  std::optional<Json> _extract_status_code(const RawError&) const override { return status; }
  utils::HeaderPairs _extract_headers(const RawError&) const override { return headers; }

  // Left at their defaults, these fields give the detail, pattern and name stages nothing to
  // match, so a test fills in just what it needs.
  TextErrorTable detail_table;
  PatternTable patterns;
  TextErrorTable exceptions;
  std::optional<Json> detail;
  bool detail_throws = false;
  // No value means that the error has no status; a number in it also enables the default status
  // table.
  std::optional<Json> status;
  utils::HeaderPairs headers;
};

// class_name() is the one method a strategy has to supply; the other hooks have defaults that find
// nothing.
class BareExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "BareExtractionStrategy"; }
};

// Builds the input of parse() without a provider client. The wrapped exception is a plain
// runtime_error, so type_name is what the name stage sees, while debug information reports the
// type "Exception".
RawError raw(std::string type_name, std::string message) {
  RawError r;
  r.type_name = std::move(type_name);
  r.message = std::move(message);
  // Reads the member, since the parameter has been moved from by now.
  r.error = std::make_exception_ptr(std::runtime_error(r.message));
  return r;
}

TEST(ExtractionStrategyBase, OverridingNothingResolvesNothing) {
  BareExtractionStrategy s;
  // The message and type would be telling for a real provider, but without tables they match
  // nothing, and nullptr lets an extractor go on to its next strategy.
  EXPECT_EQ(s.parse(raw("openai.RateLimitError", "rate limit exceeded"), "X"), nullptr);
}

TEST(ExtractionStrategyBase, RetryAfterHintOnlyForRetryableErrorsWith429Or503) {
  struct Case {
    int status;
    utils::HeaderPairs headers;
    const char* want_class;
    std::optional<std::int64_t> want_hint;
  };
  // The rows separate the two conditions for a hint. 529 gives a retryable error but is neither
  // 429 nor 503, so its header is ignored; 500 gives an error that is not retryable. 1500
  // milliseconds are recorded as 2, because whole seconds are kept and rounded up.
  const std::vector<Case> cases = {
      {429, {{"Retry-After", "7"}}, "ProviderRateLimitError", 7},
      {429, {}, "ProviderRateLimitError", std::nullopt},
      {503, {{"retry-after-ms", "1500"}}, "ProviderOverloadedError", 2},
      {529, {{"Retry-After", "7"}}, "ProviderOverloadedError", std::nullopt},
      {500, {{"Retry-After", "7"}}, "ProviderInternalError", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new strategy for each case, so no header or status carries over. Its other tables are
    // empty, which leaves the decision to the default status table.
    ScriptedExtractionStrategy s;
    s.status = Json(c.status);
    s.headers = c.headers;
    const auto e = s.parse(raw("x.Error", "boom"), "OpenAILMInvoker");
    ASSERT_NE(e, nullptr) << c.status;
    EXPECT_EQ(e->class_name(), c.want_class);
    EXPECT_EQ(e->debug_info()["status_code"], c.status);
    const auto r = e->recovery();
    // An error without recovery information and one without a hint both read as nullopt here; the
    // 500 row takes the first path.
    EXPECT_EQ(r ? r->retry_after_seconds : std::nullopt, c.want_hint) << c.status;
  }
}

TEST(ExtractionStrategyBase, StageOrderAndFirstMatchWins) {
  ScriptedExtractionStrategy s;
  s.detail_table = {{"rate_limit_exceeded", error_class<ProviderRateLimitError>()}};
  // Both patterns match "first second", so the row order decides; the more specific one, placed
  // second, is not reached.
  s.patterns = PatternTable(TextErrorTable{{".*first", error_class<ContextOverflowError>()},
                                           {".*first.*second", error_class<ProviderAuthError>()}});
  s.exceptions = {{"x.Error", error_class<ModelNotFoundError>()}};
  s.status = Json(500);

  // At this point each of the four stages could answer, and each with a different class, so the
  // result shows which one was asked first.
  s.detail = Json("rate_limit_exceeded");
  auto e = s.parse(raw("x.Error", "first second"), "C");
  EXPECT_EQ(e->class_name(), "ProviderRateLimitError");
  EXPECT_EQ(e->debug_info()["response_detail"], "rate_limit_exceeded");

  // An unknown detail, an empty one, a throwing reader: the message stage decides, and it
  // records the pattern, not the message.
  for (auto detail : {Json("other"), Json(""), Json(0)}) {
    s.detail = detail;
    e = s.parse(raw("x.Error", "First then second"), "C");
    EXPECT_EQ(e->class_name(), "ContextOverflowError");
    EXPECT_EQ(e->debug_info()["message"], ".*first");
  }
  // A table row keyed by the empty text never matches: an empty value resolves nothing.
  s.detail_table.emplace_back("", error_class<ProviderBillingError>());
  s.detail = Json("");
  EXPECT_EQ(s.parse(raw("x.Error", "first"), "C")->class_name(), "ContextOverflowError");
  s.detail_throws = true;
  // The exception from the reader does not leave parse(); the stage counts as having found
  // nothing.
  EXPECT_EQ(s.parse(raw("x.Error", "first"), "C")->class_name(), "ContextOverflowError");

  // No pattern: the status, then the exception name.
  e = s.parse(raw("x.Error", "nothing"), "C");
  EXPECT_EQ(e->class_name(), "ProviderInternalError");
  EXPECT_EQ(
      e->debug_info().dump(),
      R"({"status_code":500,"class_name":"C","error_type":"Exception","original_message":"nothing"})");
  // A status of 0 counts as no status, so the name stage gets its turn.
  s.status = Json(0);
  e = s.parse(raw("x.Error", "nothing"), "C");
  EXPECT_EQ(e->class_name(), "ModelNotFoundError");
  EXPECT_EQ(e->debug_info()["exception_name"], "x.Error");
  // A derived type is not its base: only the exact name is listed.
  EXPECT_EQ(s.parse(raw("x.SubError", "nothing"), "C"), nullptr);
}

TEST(ExtractionStrategyBase, PatternsAreStartAnchoredCaseInsensitiveAndSingleLine) {
  ScriptedExtractionStrategy s;
  s.patterns = PatternTable(TextErrorTable{{"rate limit", error_class<ProviderRateLimitError>()}});
  // Matching starts at the first character and ignores case. A phrase in mid-sentence therefore
  // needs a leading ".*", as the following checks show.
  EXPECT_NE(s.parse(raw("x.E", "Rate Limit hit"), "C"), nullptr);
  EXPECT_EQ(s.parse(raw("x.E", "you hit the rate limit"), "C"), nullptr);
  s.patterns =
      PatternTable(TextErrorTable{{".*rate limit", error_class<ProviderRateLimitError>()}});
  EXPECT_NE(s.parse(raw("x.E", "you hit the RATE LIMIT"), "C"), nullptr);
  // The dot does not cross a newline, so even ".*rate limit" cannot reach the second line.
  EXPECT_EQ(s.parse(raw("x.E", "first line\nrate limit"), "C"), nullptr);
  // Python's named groups and inline flags are accepted.
  s.patterns = PatternTable(
      TextErrorTable{{R"((?i).*max\s+(?P<max>\d+)\b)", error_class<ContextOverflowError>()}});
  EXPECT_NE(s.parse(raw("x.E", "over MAX 10 tokens"), "C"), nullptr);
}

TEST(ExtractionStrategyBase, CatastrophicPatternEndsTheStageInsteadOfHanging) {
  ScriptedExtractionStrategy s;
  // On 40 letters "a" followed by "b", the first pattern can split the run in about 2^39 ways
  // before failing. The matcher gives up, and that ends the whole message stage: ".*a" would match
  // but is not tried, so the exception name decides.
  s.patterns = PatternTable(TextErrorTable{{"(a+)+$", error_class<ProviderRateLimitError>()},
                                           {".*a", error_class<ProviderAuthError>()}});
  s.exceptions = {{"x.E", error_class<ModelNotFoundError>()}};
  const auto e = s.parse(raw("x.E", std::string(40, 'a') + "b"), "C");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->class_name(), "ModelNotFoundError");
}

TEST(ExtractionStrategyBase, DefaultStatusTable) {
  // The order is part of the contract: entries are compared by index, with 404 first and 422 after
  // 503. 402 counts as an authentication error here, although some providers treat it as billing.
  const std::vector<std::pair<int, const char*>> want = {
      {404, "ModelNotFoundError"},       {400, "ProviderInvalidArgsError"},
      {401, "ProviderAuthError"},        {402, "ProviderAuthError"},
      {403, "ProviderAuthError"},        {429, "ProviderRateLimitError"},
      {500, "ProviderInternalError"},    {503, "ProviderOverloadedError"},
      {422, "ProviderInvalidArgsError"}, {529, "ProviderOverloadedError"}};
  const auto& table = HTTP_STATUS_TO_EXCEPTION_MAP();
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].first, want[i].first);
    // The table stores factories, not errors; calling one with empty arguments builds the error to
    // inspect.
    EXPECT_EQ(table[i].second({})->class_name(), want[i].second);
  }
}

}  // namespace
}  // namespace qorv_inference::exceptions::extractor_strategy
