// The one-pass receive loop of the providers whose stream ends the conversation: however the
// pass over the provider's messages ends, the termination activity goes on the input queue.
//
//   qorv_inference::realtime_session::WebSocketMessageHandler handle =
//       [](qorv_support::websocket::Message message) -> qorv_core::Task<void> { co_return; };
//   co_await qorv_inference::realtime_session::receive_until_closed(ws, *input_queue, handle);
//
// The pass reads one message at a time and awaits its handler before the next. A close
// handshake ends it normally; any other end of the connection (a drop, a protocol error, a
// time-out), a handler's error and a cancellation leave it as they are, after the termination
// activity has been queued (without waiting), so the send loop ends the conversation once the
// input queued before it has gone out.
#pragma once

#include <exception>
#include <functional>

#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/schema/realtime_state.hpp"
#include "qorv_support/websocket/client.hpp"

namespace qorv_core {
class TaskGroup;
}  // namespace qorv_core

namespace qorv_inference::realtime_session {

using WebSocketMessageHandler =
    std::function<qorv_core::Task<void>(qorv_support::websocket::Message)>;

// Whether `error` is the WebSocket's normal end (a close handshake): a send that meets it
// has found the end of the conversation, not a failure of it.
bool is_normal_close(const std::exception_ptr& error);

// Runs on every way out of a pass, just before the termination is queued; it must not wait.
using PassEnd = std::function<void()>;

// Awaits `pass`; then, on every way out, `at_end` (when given) and the termination activity.
qorv_core::Task<void> terminate_after(schema::RealtimeEventQueue& input_queue,
                                      qorv_core::Task<void> pass, PassEnd at_end);
qorv_core::Task<void> terminate_after(schema::RealtimeEventQueue& input_queue,
                                      qorv_core::Task<void> pass);

// Runs one connection's conversation in a task group of its own, then closes the connection
// however the group ended; the group's error wins over a failing close. Callers build both
// functions in named variables first (the g++ 12 temporary fault of awaited expressions).
using ConnectionBody = std::function<qorv_core::Task<void>(qorv_core::TaskGroup&)>;
using ConnectionClose = std::function<qorv_core::Task<void>()>;
qorv_core::Task<void> run_then_close(ConnectionBody body, ConnectionClose close);

// One pass over the messages of `ws`, under terminate_after.
qorv_core::Task<void> receive_until_closed(qorv_support::websocket::Connection& ws,
                                           schema::RealtimeEventQueue& input_queue,
                                           WebSocketMessageHandler handle, PassEnd at_end);
qorv_core::Task<void> receive_until_closed(qorv_support::websocket::Connection& ws,
                                           schema::RealtimeEventQueue& input_queue,
                                           WebSocketMessageHandler handle);

}  // namespace qorv_inference::realtime_session
