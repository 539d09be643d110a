/*
 * Checks how LM call data ends up as span attributes: message content as compact JSON under a byte
 * limit, token usage, response metadata and system instructions. The tests are mostly tables of
 * cases. Each case opens a span named "chat m", lets the setter write to it, ends it and reads the
 * attributes back from a span capture. The first half compares against one shared content value
 * and its expected text, while the second half renders attribute sets to strings so that a
 * mismatch prints readably.
 */
#include "qorv_inference/observability/lm_span_attribute_setter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "tests/testing/span_capture.hpp"

namespace qorv_inference::observability {
namespace {

using qorv_core::Json;

const Json CONTENT = Json::array({Json{{"type", "text"}, {"content", "caf\xc3\xa9 \"x\""}},
                                  Json{{"z", 1}, {"a", std::numeric_limits<double>::quiet_NaN()}}});
// "é" counts as 2 bytes: the limit is in UTF-8 bytes.
const std::string CANONICAL = R"([{"type":"text","content":"café \"x\""},{"z":1,"a":NaN}])";

TEST(SerializeJson, CompactCanonicalTextAndByteLimit) {
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(CONTENT, std::nullopt), CANONICAL);
  // std::string::size() counts bytes, which is the unit of the limit, so size and size - 1 sit
  // exactly on either side of the boundary.
  const auto size = static_cast<std::int64_t>(CANONICAL.size());
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(CONTENT, size), CANONICAL);  // equal passes
  try {
    LMSpanAttributeSetter::_serialize_json(CONTENT, size - 1);
    // Reached only when the call above did not throw; without it, an accepted oversized text would
    // pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "Serialized trace content exceeds the configured attribute size limit.");
  }
  // The byte 0xFF can never occur in UTF-8. Only the fact of a throw is pinned here, not the
  // exception type.
  EXPECT_ANY_THROW(LMSpanAttributeSetter::_serialize_json(Json::array({"bad \xff"}), std::nullopt));
}

// Unlike the direct serializer calls above, a failure here must not reach the caller: an oversized
// or invalid value leaves the attribute unset and produces an error log, so tracing cannot break
// the LM call.
TEST(SetContentAttribute, SetsOrLeavesUnsetAndLogs) {
  const std::string logger_name = "qorv_inference.lm_invoker.test";
  LMSpanAttributeSetter setter(qorv_core::LoggerManager().get_logger(logger_name));
  const auto size = static_cast<std::int64_t>(CANONICAL.size());
  struct Case {
    const char* name;
    Json content;
    std::optional<std::int64_t> limit;
    bool recorded;
    bool logged;
  };
  // The last row separates "nothing to record" from "too large". An empty array would serialize to
  // "[]", 2 bytes against a limit of 0, so expecting no error log means empty content has to be
  // skipped before the limit is applied.
  const std::vector<Case> cases = {
      {"fits exactly", CONTENT, size, true, false},
      {"no limit", CONTENT, std::nullopt, true, false},
      {"one byte over", CONTENT, size - 1, false, true},
      {"not UTF-8", Json::array({"bad \xff"}), std::nullopt, false, true},
      {"empty", Json::array(), 0, false, false},
  };
  for (const auto& c : cases) {
    // Both captures live for one iteration, since every case reuses the same span name and logger
    // name and the lookups below go by those names.
    qorv_testing::SpanCapture capture;
    qorv_core::LogCapture logs;
    auto span = get_tracer().start_span("chat m");
    LMTraceContentConfig config;
    config.max_attribute_bytes = c.limit;
    setter._set_content_attribute(*span, SpanAttribute::INPUT_MESSAGES, config, c.content);
    span->end();
    const auto recorded = capture.only("chat m");
    // The key is spelled out instead of taken from the constant, so a changed constant would fail
    // here too.
    const auto* value = recorded.attributes.find("gen_ai.input.messages");
    EXPECT_EQ(value != nullptr, c.recorded) << c.name;
    if (value) {
      EXPECT_EQ(std::get<std::string>(*value), CANONICAL) << c.name;
    }
    auto errors = logs.texts(logger_name, qorv_core::LogLevel::ERROR);
    EXPECT_EQ(!errors.empty(), c.logged) << c.name;
    if (!errors.empty()) {
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test. Whatever follows the fixed sentence, such as the cause, is left open.
      EXPECT_EQ(errors[0].rfind("Failed to serialize optional LM trace content for "
                                "gen_ai.input.messages.",
                                0),
                0u)
          << errors[0];
    }
  }
}

}  // namespace
}  // namespace qorv_inference::observability

namespace qorv_inference::observability {
namespace {

using qorv_inference::schema::InputTokenDetails;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_inference::schema::OutputTokenDetails;
using qorv_inference::schema::TokenUsage;
using qorv_support::trace::Attributes;
using qorv_support::trace::AttributeValue;

// Renders attributes as key=value; pairs in iteration order, so comparing two results also
// compares order. Strings are quoted to keep the text '1' apart from the number 1. Other types go
// through std::to_string, so a false flag reads "qorv.response.is_byok=0;".
std::string text_of(const Attributes& attributes) {
  std::string out;
  for (const auto& [key, value] : attributes) {
    out += key + "=" +
           std::visit(
               [](const auto& v) -> std::string {
                 if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                   return "'" + v + "'";
                 } else {
                   return std::to_string(v);
                 }
               },
               value) +
           ";";
  }
  return out;
}

// The attributes an operation records on a fresh span.
template <typename F>
Attributes recorded_by(F&& operation) {
  // The capture has to exist before the span starts, and the span has to end before the capture is
  // read, because the lookup works on finished spans.
  qorv_testing::SpanCapture capture;
  auto span = get_tracer().start_span("chat m");
  operation(*span);
  span->end();
  return capture.only("chat m").attributes;
}

LMSpanAttributeSetter setter() {
  return LMSpanAttributeSetter(qorv_core::LoggerManager().get_logger("qorv_inference.test"));
}

TEST(SetUsage, CountsOrTheInvalidMarker) {
  struct Case {
    const char* name;
    LMOutput output;
    Attributes expected;
  };
  // Builds an output that differs from a default one in usage and metadata alone; leaving out the
  // metadata means an empty object, hence no status marker.
  auto with = [](std::optional<TokenUsage> usage, Json metadata = Json::object()) {
    LMOutput out;
    out.token_usage = usage;
    out.metadata = std::move(metadata);
    return out;
  };
  // The parts add up to the totals: 20 + 30 + 50 = 100 input and 10 + 40 = 50 output tokens.
  // Uncached and response tokens have no attribute of their own, so the matching row expects five
  // entries instead of seven.
  TokenUsage detailed{
      .input_tokens = 100,
      .output_tokens = 50,
      .input_token_details =
          InputTokenDetails{.cache_write_tokens = 20, .cached_tokens = 30, .uncached_tokens = 50},
      .output_token_details = OutputTokenDetails{.thinking_tokens = 10, .response_tokens = 40}};
  TokenUsage one_input;
  one_input.input_tokens = 1;
  // The status "invalid" suppresses the counts even when full usage is present, so a trace never
  // shows numbers known to be wrong. An empty reason is dropped while the status stays. Any other
  // status, such as "ok", has no effect, and a count of 0 is still recorded, unlike absent usage.
  const std::vector<Case> cases = {
      {"no usage", with(std::nullopt), {}},
      {"zeros are counts",
       with(TokenUsage{}),
       {{"gen_ai.usage.input_tokens", std::int64_t{0}},
        {"gen_ai.usage.output_tokens", std::int64_t{0}}}},
      {"details in table order",
       with(detailed),
       {{"gen_ai.usage.input_tokens", std::int64_t{100}},
        {"gen_ai.usage.output_tokens", std::int64_t{50}},
        {"gen_ai.usage.cache_read.input_tokens", std::int64_t{30}},
        {"gen_ai.usage.cache_write.input_tokens", std::int64_t{20}},
        {"gen_ai.usage.reasoning.output_tokens", std::int64_t{10}}}},
      {"invalid with a reason: no counts",
       with(detailed, {{"qorv.usage.status", "invalid"}, {"qorv.usage.invalid_reason", "mixed"}}),
       {{"qorv.usage.status", std::string("invalid")},
        {"qorv.usage.invalid_reason", std::string("mixed")}}},
      {"invalid with an empty reason",
       with(std::nullopt, {{"qorv.usage.status", "invalid"}, {"qorv.usage.invalid_reason", ""}}),
       {{"qorv.usage.status", std::string("invalid")}}},
      {"another status is ignored",
       with(one_input, {{"qorv.usage.status", "ok"}}),
       {{"gen_ai.usage.input_tokens", std::int64_t{1}},
        {"gen_ai.usage.output_tokens", std::int64_t{0}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(recorded_by([&](auto& span) { setter().set_usage(span, c.output); })),
              text_of(c.expected))
        << c.name;
  }
}

TEST(SetResponseMetadata, ProviderWhenSetAndByokOnlyAsABoolean) {
  struct Case {
    Json metadata;
    Attributes expected;
  };
  // No conversion is attempted: the string "true" and the number 1 are not booleans and leave the
  // flag unset, whereas a real false is recorded. A provider that is empty, null or an object is
  // skipped without affecting the flag beside it.
  const std::vector<Case> cases = {
      {Json::object(), {}},
      {{{"provider", "deepinfra"}, {"is_byok", false}},
       {{"qorv.response.provider.name", std::string("deepinfra")},
        {"qorv.response.is_byok", false}}},
      {{{"provider", ""}, {"is_byok", "true"}}, {}},
      {{{"provider", nullptr}, {"is_byok", 1}}, {}},
      {{{"provider", {{"name", "x"}}}, {"is_byok", true}}, {{"qorv.response.is_byok", true}}},
  };
  for (const auto& c : cases) {
    LMOutput out;
    out.metadata = c.metadata;
    // The metadata itself serves as the failure label, as these cases carry no name.
    EXPECT_EQ(text_of(recorded_by([&](auto& span) { setter().set_response_metadata(span, out); })),
              text_of(c.expected))
        << c.metadata.dump();
  }
}

// Recording needs three things at once: the flag on, a non-empty instruction, and no system
// message left in the history. Each negative row breaks exactly one of them.
TEST(SetSystemInstructions, OnlyWhenEnabledAndNotStillInTheHistory) {
  const LMTraceContentConfig on{.system_instructions = true};
  const std::vector<Message> history = {Message::user(std::string("hi"))};
  const std::vector<Message> with_system = {Message::system(std::string("Be brief.")),
                                            Message::user(std::string("hi"))};
  struct Case {
    const char* name;
    LMTraceContext context;
    std::vector<Message> messages;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"enabled", LMTraceContext({}, on, "Be brief."), history, true},
      {"flag off", LMTraceContext({}, LMTraceContentConfig{}, "Be brief."), history, false},
      {"no instruction", LMTraceContext({}, on), history, false},
      {"empty instruction", LMTraceContext({}, on, ""), history, false},
      {"system message still in the history", LMTraceContext({}, on, "Be brief."), with_system,
       false},
  };
  for (const auto& c : cases) {
    auto attributes = recorded_by(
        [&](auto& span) { setter().set_system_instructions(span, c.context, c.messages); });
    const auto* value = attributes.find("gen_ai.system_instructions");
    EXPECT_EQ(value != nullptr, c.recorded) << c.name;
    if (value) {
      // A plain instruction string is wrapped as an array holding one text part, the same shape
      // that message content uses.
      EXPECT_EQ(*value, AttributeValue(std::string(R"([{"type":"text","content":"Be brief."}])")));
    }
  }
}

}  // namespace
}  // namespace qorv_inference::observability
