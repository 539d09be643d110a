#include "qorv_inference/realtime_session/realtime_session.hpp"

#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"

namespace qorv_inference::realtime_session {

BaseRealtimeSession::BaseRealtimeSession(std::optional<qorv_core::RetryConfig> config)
    : _logger(qorv_core::LoggerManager().get_logger("qorv_inference.realtime_session.realtime_session")),
      retry_config(config ? std::move(*config)
                          : qorv_core::RetryConfig::from_timeout(
                                static_cast<double>(qorv_inference::constants::REALTIME_SESSION_DEFAULT_TIMEOUT))) {}

void BaseRealtimeSession::_validate_streamers(const std::optional<InputStreamers>& streamers) {
  if (streamers && streamers->empty()) throw qorv_core::ValueError("IO streamers cannot be empty.");
}

void BaseRealtimeSession::_validate_streamers(const std::optional<OutputStreamers>& streamers) {
  if (streamers && streamers->empty()) throw qorv_core::ValueError("IO streamers cannot be empty.");
}

qorv_core::Task<void> BaseRealtimeSession::start(std::optional<InputStreamers> input_streamers,
                                                 std::optional<OutputStreamers> output_streamers) {
  _validate_streamers(input_streamers);
  _validate_streamers(output_streamers);
  InputStreamers inputs = input_streamers
                              ? std::move(*input_streamers)
                              : InputStreamers{std::make_shared<input_streamer::KeyboardInputStreamer>()};
  OutputStreamers outputs =
      output_streamers ? std::move(*output_streamers)
                       : OutputStreamers{std::make_shared<output_streamer::ConsoleOutputStreamer>()};
  auto state = std::make_shared<schema::RealtimeState>();
  co_await qorv_core::retry(&BaseRealtimeSession::_start, this, std::move(inputs),
                            std::move(outputs), std::move(state), retry_config);
}

qorv_core::Task<void> BaseRealtimeSession::_run_conversation(
    ConversationBlock block, std::function<qorv_core::Task<void>()> on_cancelled) {
  auto mark = std::make_shared<TerminationMark>();
  std::exception_ptr cancelled;
  try {
    co_await block(mark);
  } catch (...) {
    if (!qorv_core::is_cancellation(std::current_exception())) throw;
    cancelled = std::current_exception();
  }
  if (!cancelled) co_return;
  if (on_cancelled) co_await on_cancelled();
  _logger.info(CONVERSATION_ENDED_MESSAGE);
  // The conversation's own end is a success; only someone else's cancellation goes on.
  if (!mark->is_set()) qorv_core::rethrow_as_cancelled(cancelled);
}

}  // namespace qorv_inference::realtime_session
