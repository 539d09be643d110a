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
  const auto size = static_cast<std::int64_t>(CANONICAL.size());
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(CONTENT, size), CANONICAL);  // equal passes
  try {
    LMSpanAttributeSetter::_serialize_json(CONTENT, size - 1);
    ADD_FAILURE() << "accepted";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "Serialized trace content exceeds the configured attribute size limit.");
  }
  EXPECT_ANY_THROW(LMSpanAttributeSetter::_serialize_json(Json::array({"bad \xff"}), std::nullopt));
}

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
  const std::vector<Case> cases = {
      {"fits exactly", CONTENT, size, true, false},
      {"no limit", CONTENT, std::nullopt, true, false},
      {"one byte over", CONTENT, size - 1, false, true},
      {"not UTF-8", Json::array({"bad \xff"}), std::nullopt, false, true},
      {"empty", Json::array(), 0, false, false},
  };
  for (const auto& c : cases) {
    qorv_testing::SpanCapture capture;
    qorv_core::LogCapture logs;
    auto span = get_tracer().start_span("chat m");
    LMTraceContentConfig config;
    config.max_attribute_bytes = c.limit;
    setter._set_content_attribute(*span, SpanAttribute::INPUT_MESSAGES, config, c.content);
    span->end();
    const auto recorded = capture.only("chat m");
    const auto* value = recorded.attributes.find("gen_ai.input.messages");
    EXPECT_EQ(value != nullptr, c.recorded) << c.name;
    if (value) {
      EXPECT_EQ(std::get<std::string>(*value), CANONICAL) << c.name;
    }
    auto errors = logs.texts(logger_name, qorv_core::LogLevel::ERROR);
    EXPECT_EQ(!errors.empty(), c.logged) << c.name;
    if (!errors.empty()) {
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
