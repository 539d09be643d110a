/*
 * Runs one realtime conversation as tasks in the caller's task group. Input streamers are given
 * input_queue, whose events the sender passes to _send_event, while events from output_queue go to
 * the output streamers. start waits on the sender alone: a TERMINATION event there raises
 * CancelledError, after which start closes the streamers and rethrows. Subclasses fill in the
 * model side through the hooks, several of which do nothing by default.
 */
#include "qorv_inference/realtime_session/conversation.hpp"

#include <exception>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_inference::realtime_session {

using schema::RealtimeActivityType;
using schema::RealtimeEventType;

namespace {

// The tasks hold the orchestrator, which the body that built it may have left already.
using Loop = qorv_core::Task<void> (BaseRealtimeOrchestrator::*)();

qorv_core::Task<void> run_loop(std::shared_ptr<BaseRealtimeOrchestrator> self, Loop loop) {
  co_await ((*self).*loop)();
}

// Both pointers are taken by value so that the coroutine frame owns them until stream_input ends.
qorv_core::Task<void> run_stream_input(std::shared_ptr<BaseRealtimeOrchestrator> keep_alive,
                                       std::shared_ptr<input_streamer::BaseInputStreamer> streamer) {
  (void)keep_alive;
  co_await streamer->stream_input();
}

}  // namespace

BaseRealtimeOrchestrator::BaseRealtimeOrchestrator(
    qorv_core::TaskGroup& task_group, std::shared_ptr<schema::RealtimeEventQueue> input_queue,
    std::shared_ptr<schema::RealtimeEventQueue> output_queue, InputStreamers input_streamers,
    OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
    qorv_core::Logger logger)
    : task_group(task_group),
      input_queue(std::move(input_queue)),
      output_queue(std::move(output_queue)),
      input_streamers(std::move(input_streamers)),
      output_streamers(std::move(output_streamers)),
      state(std::move(state)),
      _logger(std::move(logger)) {}

qorv_core::Task<void> BaseRealtimeOrchestrator::_setup() { co_return; }

qorv_core::Task<void> BaseRealtimeOrchestrator::_receive_model_output() { co_return; }

qorv_core::Task<void> BaseRealtimeOrchestrator::_execute_tool_calling() { co_return; }

qorv_core::Task<void> BaseRealtimeOrchestrator::_end_input() { co_return; }

qorv_core::Task<void> BaseRealtimeOrchestrator::start() {
  // Needs the orchestrator to be owned by a shared_ptr already; otherwise this throws
  // std::bad_weak_ptr.
  auto self = shared_from_this();
  co_await _setup();
  // co_await is not allowed in a catch handler, so the error is kept here while the streamers are
  // closed.
  std::exception_ptr ended;
  try {
    for (const auto& streamer : input_streamers) co_await streamer->initialize(state, input_queue);
    // Without the outputs_open flag the outputs are initialized on every start; with it, outputs
    // an earlier run left open are reused. The flag turns true only after every initialize has
    // succeeded.
    if (!outputs_open || !*outputs_open) {
      for (const auto& streamer : output_streamers) co_await streamer->initialize(state);
      if (outputs_open) *outputs_open = true;
    }
    auto sender = task_group.spawn(run_loop(self, &BaseRealtimeOrchestrator::_send_model_input));
    if (_has_receive_task()) {
      task_group.spawn(run_loop(self, &BaseRealtimeOrchestrator::_receive_model_output));
    }
    task_group.spawn(run_loop(self, &BaseRealtimeOrchestrator::_stream_output));
    if (_has_tool_task()) {
      task_group.spawn(run_loop(self, &BaseRealtimeOrchestrator::_execute_tool_calling));
    }
    for (const auto& streamer : input_streamers) task_group.spawn(run_stream_input(self, streamer));
    // The other tasks are not awaited here; the sender's end or failure decides when closing
    // begins.
    co_await sender.wait();
  } catch (...) {
    ended = std::current_exception();
  }
  std::exception_ptr close_failed;
  try {
    // Runs after a failed initialize too, so close() can reach a streamer that was never
    // initialized.
    co_await _close_streamers();
  } catch (...) {
    close_failed = std::current_exception();
  }
  // The conversation's own end is no error, so a failing close is what it ended with; any
  // other way out (a failure, a cancellation from outside) keeps its error and the close
  // failure is logged.
  const bool own_end = ended && termination_mark->is_set() && qorv_core::is_cancellation(ended);
  if (close_failed && (!ended || own_end)) std::rethrow_exception(close_failed);
  if (close_failed) {
    _logger.error("Failed to close a streamer: " + qorv_core::error_message(close_failed));
  }
  // Even an ordinary termination leaves start as a CancelledError.
  if (ended) std::rethrow_exception(ended);
}

// Tries every streamer it has to close even if one fails, then throws the first error; later ones
// are only logged.
qorv_core::Task<void> BaseRealtimeOrchestrator::_close_streamers() {
  std::exception_ptr first;
  auto close_one = [&](std::exception_ptr error) {
    if (!first) {
      first = error;
    } else {
      _logger.error("Failed to close a streamer: " + qorv_core::error_message(error));
    }
  };
  for (const auto& streamer : input_streamers) {
    std::exception_ptr error;
    try {
      co_await streamer->close();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) close_one(error);
  }
  // Outputs stay open only if the flag is set and the subclass asks for it; the inputs are closed
  // by now either way.
  if (outputs_open && *outputs_open && _keeps_outputs_open()) {
    if (first) std::rethrow_exception(first);
    co_return;
  }
  // Cleared before closing, so the next start initializes the outputs again even if a close fails.
  if (outputs_open) *outputs_open = false;
  for (const auto& streamer : output_streamers) {
    std::exception_ptr error;
    try {
      co_await streamer->close();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) close_one(error);
  }
  if (first) std::rethrow_exception(first);
}

qorv_core::Task<void> BaseRealtimeOrchestrator::_send_model_input() {
  for (;;) {
    schema::RealtimeEvent event = co_await input_queue->get();
    if (event.is_activity(RealtimeActivityType::TERMINATION)) {
      co_await _end_input();
      // Throws, so the TERMINATION event itself never reaches _send_event.
      _terminate();
    }
    co_await _send_event(event);
  }
}

void BaseRealtimeOrchestrator::_terminate() {
  // The mark must be set before the throw: start uses it to tell this ending from a cancellation
  // coming from outside.
  termination_mark->set();
  throw qorv_core::CancelledError("");
}

qorv_core::Task<void> BaseRealtimeOrchestrator::_stream_output() {
  for (;;) {
    schema::RealtimeEvent event = co_await output_queue->get();
    if (_filters_interruptions()) {
      const bool interrupted = co_await state->get_interruption();
      // While the interruption flag is set, everything but activities is dropped. With X,
      // INTERRUPTION, Y queued and X and Y not activities, X is skipped, INTERRUPTION clears the
      // flag and is still handed on, and Y passes.
      if (interrupted && event.type != RealtimeEventType::ACTIVITY) continue;
      if (event.is_activity(RealtimeActivityType::INTERRUPTION)) {
        co_await state->set_interruption(false);
      }
    }
    // Streamers handle an event one after another, so a slow one delays the rest and the next
    // event.
    for (const auto& streamer : output_streamers) co_await streamer->handle(event);
  }
}

}  // namespace qorv_inference::realtime_session
