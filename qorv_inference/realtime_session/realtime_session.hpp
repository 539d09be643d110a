// BaseRealtimeSession: runs one realtime conversation between local streamers and a provider.
//
//   #include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
//   namespace rs = qorv_inference::realtime_session;
//   rs::BaseRealtimeSession& session = provider_session;      // any provider's session
//   auto pushed = std::make_shared<rs::input_streamer::EventInputStreamer>();
//   qorv_inference::realtime_session::InputStreamers inputs{pushed};
//   co_await session.start(inputs, std::nullopt);             // console output by default
//
// `start` validates the lists, supplies the keyboard and console defaults, creates one
// RealtimeState and runs the provider's `_start` under the core retry with `retry_config`
// (one attempt of at most REALTIME_SESSION_DEFAULT_TIMEOUT seconds by default). A
// conversation that ends by its termination activity returns normally; a cancellation from
// outside (the caller's, the retry's time-out) leaves `start` as such.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"
#include "qorv_inference/realtime_session/schema/realtime_state.hpp"

namespace qorv_inference::realtime_session {

class TerminationMark;

using InputStreamers = std::vector<std::shared_ptr<input_streamer::BaseInputStreamer>>;
using OutputStreamers = std::vector<std::shared_ptr<output_streamer::BaseOutputStreamer>>;

// [BETA] A base class for realtime session modules.
class BaseRealtimeSession {
 public:
  virtual ~BaseRealtimeSession() = default;
  BaseRealtimeSession(const BaseRealtimeSession&) = delete;
  BaseRealtimeSession& operator=(const BaseRealtimeSession&) = delete;

  qorv_core::Logger _logger;
  qorv_core::RetryConfig retry_config;

  // ValueError "IO streamers cannot be empty." for an empty list (the input list first).
  qorv_core::Task<void> start(std::optional<InputStreamers> input_streamers,
                              std::optional<OutputStreamers> output_streamers);
  qorv_core::Task<void> start() { return start(std::nullopt, std::nullopt); }
  qorv_core::Task<void> start(std::optional<InputStreamers> input_streamers) {
    return start(std::move(input_streamers), std::nullopt);
  }

  // The provider's conversation runner (see conversation.hpp for the shared contract).
  virtual qorv_core::Task<void> _start(InputStreamers input_streamers,
                                       OutputStreamers output_streamers,
                                       std::shared_ptr<schema::RealtimeState> state) = 0;

  static void _validate_streamers(const std::optional<InputStreamers>& streamers);
  static void _validate_streamers(const std::optional<OutputStreamers>& streamers);

 protected:
  explicit BaseRealtimeSession(std::optional<qorv_core::RetryConfig> retry_config = std::nullopt);

  using ConversationBlock = std::function<qorv_core::Task<void>(std::shared_ptr<TerminationMark>)>;
  // One run of the conversation block under the handler every runner shares. `block` makes
  // the queues, enters the provider connection and a TaskGroup, builds the orchestrator with
  // the given mark (`orchestrator->termination_mark = mark`), awaits its `start` and then
  // raises CancelledError, so that leaving the group cancels every task still running.
  // A cancellation leaving `block` awaits `on_cancelled` (a runner that opened its connection
  // outside the block closes it there) and is logged "Conversation ended successfully.";
  // after the send loop's termination the call then returns normally, any other cancellation
  // propagates. Errors and error groups pass unlogged.
  qorv_core::Task<void> _run_conversation(ConversationBlock block,
                                          std::function<qorv_core::Task<void>()> on_cancelled);
  qorv_core::Task<void> _run_conversation(ConversationBlock block) {
    return _run_conversation(std::move(block), std::function<qorv_core::Task<void>()>{});
  }
};

}  // namespace qorv_inference::realtime_session
