// Time from the start of a provider attempt to the first streamed chunk, recorded once
// on the call's span under SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK.
//
//   qorv_inference::observability::LMStreamTraceState stream_trace(span);
//   stream_trace.start_request();                       // right before each provider call
//   chain.on_first_chunk([&] { stream_trace.record_first_chunk(); });
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "qorv_support/trace/span.hpp"

namespace qorv_inference::observability {

class LMStreamTraceState {
 public:
  // Seconds on some fixed scale; only differences are recorded.
  using Clock = std::function<double()>;
  // A monotonic clock: the elapsed time must not jump when the system time is set.
  static double default_clock();

  explicit LMStreamTraceState(std::shared_ptr<qorv_support::trace::Span> span,
                              Clock clock = &LMStreamTraceState::default_clock);

  // Starts or restarts the timer of the current attempt; no effect once recorded.
  void start_request();
  // Records the elapsed seconds once, as a double (never negative); ignored before any
  // start and after the first recording.
  void record_first_chunk();

 private:
  std::shared_ptr<qorv_support::trace::Span> _span;
  Clock clock_;
  std::optional<double> _request_start_time;
  bool _first_chunk_recorded = false;
};

}  // namespace qorv_inference::observability
