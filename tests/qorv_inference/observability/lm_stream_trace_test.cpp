/*
 * Checks how the time from a request's start to its first streamed chunk is measured and written
 * to the span. A table of scripted steps drives the state object with a fake clock, so orders such
 * as a retry or an early chunk can be replayed exactly. One further test uses the default clock
 * with a real sleep.
 */
#include "qorv_inference/observability/lm_stream_trace.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qorv_inference/observability.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "tests/testing/span_capture.hpp"

namespace qorv_inference::observability {
namespace {

// One step of a streamed call: the clock reads `at` when the call is made.
struct Step {
  enum { START, FIRST_CHUNK } call;
  double at;
};

TEST(LMStreamTraceState, TimeToFirstChunk) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<double> expected;
  };
  // The value is the first accepted chunk's time minus the latest start before it. In the retry
  // row the second start at 2.0 replaces the one at 0.0, giving 2.75 - 2.0 = 0.75. Once a value is
  // recorded, later starts and chunks no longer matter. A clock that runs backwards, 9.0 - 10.0,
  // yields 0 instead of -1.
  const std::vector<Case> cases = {
      {"first chunk after a quarter second",
       {{Step::START, 100.0}, {Step::FIRST_CHUNK, 100.25}},
       0.25},
      {"chunk before any start is ignored", {{Step::FIRST_CHUNK, 5.0}}, std::nullopt},
      {"a start after an early chunk still times",
       {{Step::FIRST_CHUNK, 5.0}, {Step::START, 10.0}, {Step::FIRST_CHUNK, 10.5}},
       0.5},
      {"later chunks keep the first value",
       {{Step::START, 0.0}, {Step::FIRST_CHUNK, 1.0}, {Step::FIRST_CHUNK, 3.0}},
       1.0},
      {"a retry before the first chunk restarts the timer",
       {{Step::START, 0.0}, {Step::START, 2.0}, {Step::FIRST_CHUNK, 2.75}},
       0.75},
      {"a retry after the first chunk changes nothing",
       {{Step::START, 0.0}, {Step::FIRST_CHUNK, 1.0}, {Step::START, 5.0}, {Step::FIRST_CHUNK, 6.0}},
       1.0},
      {"clock set back records zero", {{Step::START, 10.0}, {Step::FIRST_CHUNK, 9.0}}, 0.0},
      {"immediate chunk records zero as a float",
       {{Step::START, 4.0}, {Step::FIRST_CHUNK, 4.0}},
       0.0},
      {"started but no chunk", {{Step::START, 1.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    qorv_testing::SpanCapture capture;
    double now = 0.0;
    auto span = get_tracer().start_span("chat m");
    {
      // The clock captures now by reference, so assigning it before each step sets the time which
      // that call sees. The inner block destroys the state before the span ends.
      LMStreamTraceState state(span, [&now] { return now; });
      for (const auto& step : c.steps) {
        now = step.at;
        if (step.call == Step::START) {
          state.start_request();
        } else {
          state.record_first_chunk();
        }
      }
    }
    span->end();
    const auto recorded = capture.only("chat m");
    const auto* value = recorded.attributes.find(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK);
    if (!c.expected) {
      EXPECT_EQ(value, nullptr) << c.name;
      // With no expected value the attribute must be absent altogether, not zero, so the checks on
      // its content are skipped.
      continue;
    }
    ASSERT_NE(value, nullptr) << c.name;
    // Checked before std::get, which throws on another alternative. It also makes an immediate
    // chunk count as the double 0.0, not as an integer 0.
    ASSERT_TRUE(std::holds_alternative<double>(*value)) << c.name;
    EXPECT_DOUBLE_EQ(std::get<double>(*value), *c.expected) << c.name;
  }
}

TEST(LMStreamTraceState, DefaultClockMeasuresRealTime) {
  qorv_testing::SpanCapture capture;
  auto span = get_tracer().start_span("chat m");
  LMStreamTraceState state(span);
  state.start_request();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  state.record_first_chunk();
  span->end();
  const auto recorded = capture.only("chat m");
  double seconds =
      std::get<double>(*recorded.attributes.find(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK));
  // sleep_for waits at least the requested 30 ms, which gives the lower bound. The upper bound is
  // loose to tolerate a busy machine, yet would still expose a result in milliseconds, where 30 ms
  // reads as 30.
  EXPECT_GE(seconds, 0.03);
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
}  // namespace qorv_inference::observability
