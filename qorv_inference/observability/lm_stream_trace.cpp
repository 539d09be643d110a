/*
 * Times an attempt up to its first chunk through a start time and a one-way flag that both methods
 * share, so starting at 10.0 and recording at 10.25 puts 0.25 on the span.
 */
#include "qorv_inference/observability/lm_stream_trace.hpp"

#include <chrono>

#include "qorv_inference/observability/tracing.hpp"

namespace qorv_inference::observability {

double LMStreamTraceState::default_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An empty function passed as the clock falls back to the default one.
LMStreamTraceState::LMStreamTraceState(std::shared_ptr<qorv_support::trace::Span> span, Clock clock)
    : _span(std::move(span)), clock_(clock ? std::move(clock) : Clock(&default_clock)) {}

void LMStreamTraceState::start_request() {
  if (_first_chunk_recorded) return;
  _request_start_time = clock_();
}

void LMStreamTraceState::record_first_chunk() {
  if (_first_chunk_recorded || !_request_start_time) return;
  // Set first, so the attribute is attempted at most once even if the span throws.
  _first_chunk_recorded = true;
  double elapsed = clock_() - *_request_start_time;
  // The negated test also catches NaN, which an injected clock could produce.
  if (!(elapsed >= 0.0)) elapsed = 0.0;
  if (_span) _span->set_attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, elapsed);
}

}  // namespace qorv_inference::observability
