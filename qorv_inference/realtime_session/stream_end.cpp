/*
 * Runs a piece of a realtime conversation and then its closing step, however the piece ended. The
 * error of the first step is parked in an exception_ptr and rethrown last, because C++ does not
 * allow co_await inside a catch handler and the closing step must still run. receive_until_closed
 * builds on this by giving terminate_after the message loop of pass_over as its pass.
 */
#include "qorv_inference/realtime_session/stream_end.hpp"

#include <exception>
#include <utility>

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"

namespace qorv_inference::realtime_session {

// Rethrowing is the way to learn the type held by an exception_ptr; nothing escapes from here. A
// null pointer gives false, so callers may ask after a send that did not fail.
bool is_normal_close(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const qorv_support::websocket::Error& e) {
    return e.is_normal_close();
  } catch (...) {
    return false;
  }
}

qorv_core::Task<void> run_then_close(ConnectionBody body, ConnectionClose close) {
  std::exception_ptr ended;
  try {
    co_await qorv_core::TaskGroup::run(std::move(body));
  } catch (...) {
    ended = std::current_exception();
  }
  // Leaving the connection's scope closes it, however the conversation ended.
  try {
    co_await close();
  } catch (...) {
    if (!ended) ended = std::current_exception();
  }
  if (ended) std::rethrow_exception(ended);
}

qorv_core::Task<void> terminate_after(schema::RealtimeEventQueue& input_queue,
                                      qorv_core::Task<void> pass, PassEnd at_end) {
  std::exception_ptr ended;
  try {
    co_await std::move(pass);
  } catch (...) {
    ended = std::current_exception();
  }
  // An error of at_end is held back as well, so it cannot keep the termination off the queue; it
  // is reported only if the pass itself had none.
  if (at_end) {
    try {
      at_end();
    } catch (...) {
      if (!ended) ended = std::current_exception();
    }
  }
  input_queue.put_nowait(
      schema::RealtimeEvent::activity(schema::RealtimeActivityType::TERMINATION));
  if (ended) std::rethrow_exception(ended);
}

qorv_core::Task<void> terminate_after(schema::RealtimeEventQueue& input_queue,
                                      qorv_core::Task<void> pass) {
  PassEnd none;
  co_await terminate_after(input_queue, std::move(pass), std::move(none));
}

namespace stream_end_detail {

qorv_core::Task<void> pass_over(qorv_support::websocket::Connection& ws,
                                WebSocketMessageHandler handle) {
  while (auto message = co_await ws.next()) co_await handle(std::move(*message));
}

}  // namespace stream_end_detail

qorv_core::Task<void> receive_until_closed(qorv_support::websocket::Connection& ws,
                                           schema::RealtimeEventQueue& input_queue,
                                           WebSocketMessageHandler handle, PassEnd at_end) {
  co_await terminate_after(input_queue, stream_end_detail::pass_over(ws, std::move(handle)),
                           std::move(at_end));
}

qorv_core::Task<void> receive_until_closed(qorv_support::websocket::Connection& ws,
                                           schema::RealtimeEventQueue& input_queue,
                                           WebSocketMessageHandler handle) {
  PassEnd none;
  co_await receive_until_closed(ws, input_queue, std::move(handle), std::move(none));
}

}  // namespace qorv_inference::realtime_session
