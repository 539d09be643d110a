// The conversation contract every provider session's `_start` follows, as a base orchestrator.
//
//   namespace realtime_session = qorv_inference::realtime_session;
//   namespace realtime_session_schema = realtime_session::schema;
//   class MyOrchestrator : public realtime_session::BaseRealtimeOrchestrator {
//     using realtime_session::BaseRealtimeOrchestrator::BaseRealtimeOrchestrator;
//     qorv_core::Task<void> _send_event(const realtime_session_schema::RealtimeEvent& event) override;  // to the provider
//     qorv_core::Task<void> _receive_model_output() override;  // provider -> output queue
//   };
//   // inside the provider's TaskGroup body:
//   auto orchestrator = std::make_shared<MyOrchestrator>(tg, input_queue, output_queue,
//                                                        inputs, outputs, state, logger);
//   co_await orchestrator->start();
//
// `start` initialises every input streamer, then every output streamer (list order), spawns
// the send, receive, output and tool tasks and one `stream_input` task per input streamer, and
// awaits the send task, which ends by cancellation at the termination activity. On every way
// out it closes every input streamer, then every output streamer (unless a reconnecting
// runner keeps the outputs open for its next connection); a failing close does not
// stop the others: after the termination the first failure is raised once all are closed and
// later ones are logged; when a failure or an outside cancellation ended the conversation,
// that one is raised and every close failure is logged.
#pragma once

#include <memory>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"

namespace qorv_inference::realtime_session {

// Set by the send loop just before it raises the cancellation that ends a conversation at the
// termination activity, so the runner tells its own end from a cancellation that came from
// outside (the caller, the retry's time-out): both reach it as the same CancelledError.
class TerminationMark {
 public:
  void set() noexcept { set_ = true; }
  bool is_set() const noexcept { return set_; }

 private:
  bool set_ = false;
};

class BaseRealtimeOrchestrator : public std::enable_shared_from_this<BaseRealtimeOrchestrator> {
 public:
  BaseRealtimeOrchestrator(qorv_core::TaskGroup& task_group,
                           std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                           std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                           InputStreamers input_streamers, OutputStreamers output_streamers,
                           std::shared_ptr<schema::RealtimeState> state, qorv_core::Logger logger);
  virtual ~BaseRealtimeOrchestrator() = default;

  // Build through std::make_shared: the spawned tasks keep the orchestrator alive.
  virtual qorv_core::Task<void> start();

  // Forever: the next input event; at the termination activity `_end_input`, then it sets
  // `termination_mark` and raises CancelledError; otherwise `_send_event`.
  virtual qorv_core::Task<void> _send_model_input();
  // Forever: the next output event, dropped while an interruption is active (activities
  // always pass; the interruption activity clears the flag), then every output streamer's
  // `handle`, in list order.
  virtual qorv_core::Task<void> _stream_output();
  // Provider output to the output queue; spawned only when `_has_receive_task()`.
  virtual qorv_core::Task<void> _receive_model_output();
  // Tool calls; spawned only when `_has_tool_task()`.
  virtual qorv_core::Task<void> _execute_tool_calling();

  // The runner hands its mark to every orchestrator it builds (see
  // BaseRealtimeSession::_run_conversation); a fresh one until then.
  std::shared_ptr<TerminationMark> termination_mark = std::make_shared<TerminationMark>();

  // Shared by the orchestrators of one conversation whose runner reconnects: true while the
  // output streamers are open. A connection then initialises them only when they are not,
  // and leaves them open when it ends for a reconnect (`_keeps_outputs_open`), so what they
  // have received is kept; the runner closes them if no connection follows. Null: every
  // connection opens and closes its own.
  std::shared_ptr<bool> outputs_open;

 protected:
  // The normal end of a conversation: the mark, then the cancellation that ends the send task.
  [[noreturn]] void _terminate();

  // Provider set-up that needs no streamer, before the protected block.
  virtual qorv_core::Task<void> _setup();
  // One input event (text, audio or image) to the provider.
  virtual qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) = 0;
  // The input has ended (the termination activity was taken): what a provider still holds of
  // it goes out here, after every event queued before the termination.
  virtual qorv_core::Task<void> _end_input();
  virtual bool _has_receive_task() const { return true; }
  virtual bool _has_tool_task() const { return false; }
  // One runner passes every event to the output streamers, interruptions or not.
  virtual bool _filters_interruptions() const { return true; }

  // At the end of this connection: whether the conversation goes on on a new one.
  virtual bool _keeps_outputs_open() const { return false; }

  qorv_core::Task<void> _close_streamers();

  qorv_core::TaskGroup& task_group;
  std::shared_ptr<schema::RealtimeEventQueue> input_queue;
  std::shared_ptr<schema::RealtimeEventQueue> output_queue;
  InputStreamers input_streamers;
  OutputStreamers output_streamers;
  std::shared_ptr<schema::RealtimeState> state;
  qorv_core::Logger _logger;
};

// The end-of-conversation line the runner's cancellation handler logs.
inline constexpr const char* CONVERSATION_ENDED_MESSAGE = "Conversation ended successfully.";

}  // namespace qorv_inference::realtime_session
