/*
 * Runs a conversation with a Pipecat agent over a WebSocket. initialize checks the packages and
 * keeps the URL that start_conversation connects to, so it has to come first. start_conversation
 * creates the two event queues and hands _run_conversation a block that connects, runs an
 * orchestrator inside a task group, and then closes the connection.
 */
#include "qorv_inference/realtime_session/pipecat_realtime_session.hpp"

#include <exception>
#include <utility>

#include "qorv_clients/pipecat/connection.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_support/websocket/client.hpp"

namespace qorv_inference::realtime_session {

namespace {

namespace ws = qorv_support::websocket;

constexpr const char* PIPECAT_BETA_NOTICE =
    "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in "
    "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
    "avoid using it in production environments.";

#if defined(QORV_HAS_RT_PROTOBUF)
constexpr bool PIPECAT_FRAMES_BUILT = true;
#else
constexpr bool PIPECAT_FRAMES_BUILT = false;
#endif

}  // namespace

void PipecatRealtimeSession::initialize(std::string url) {
  _logger.info(PIPECAT_BETA_NOTICE);
  // Without the frames' runtime the WebSocket transport cannot speak to the agent.
  if (!PIPECAT_FRAMES_BUILT) {
    qorv_core::check_optional_packages({"websockets", "pydub", "protobuf"}, {.extras = "pipecat"});
  }
  qorv_core::check_optional_packages({"websockets", "pydub"}, {.extras = "pipecat"});
  websocket_url = std::move(url);
}

qorv_core::Task<void> PipecatRealtimeSession::start_conversation(
    InputStreamers inputs, OutputStreamers outputs, std::shared_ptr<schema::RealtimeState> state) {
  _logger.info("Starting 'PipecatRealtimeSession'.");
  auto input_queue = std::make_shared<schema::RealtimeEventQueue>();
  auto output_queue = std::make_shared<schema::RealtimeEventQueue>();
  // The queues are shared pointers captured by value, so the block keeps them alive itself. The
  // session is held as a plain pointer and must outlive the conversation.
  ConversationBlock block = [this, input_queue, output_queue, inputs, outputs,
                             state](std::shared_ptr<TerminationMark> mark) -> qorv_core::Task<void> {
    qorv_clients::pipecat::ConnectOptions options{.url = websocket_url,
                                                  .max_message_bytes = PIPECAT_MAX_FRAME_SIZE};
    std::shared_ptr<ws::Connection> websocket =
        co_await qorv_clients::pipecat::connect(std::move(options));
    std::exception_ptr ended;
    try {
      // Capturing by reference works because this coroutine stays suspended on TaskGroup::run
      // while the body uses its locals.
      auto body = [&](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
        auto orchestrator = std::make_shared<PipecatRealtimeOrchestrator>(
            websocket, tg, input_queue, output_queue, inputs, outputs, state, _logger);
        orchestrator->termination_mark = mark;
        co_await orchestrator->start();
        // Reached only when start returns normally; the body then still ends as a cancellation, as
        // it does at the termination activity.
        throw qorv_core::CancelledError("");
      };
      co_await qorv_core::TaskGroup::run(std::move(body));
    } catch (...) {
      // Kept for later because co_await is not allowed in a catch handler, and the close below has
      // to run after an error or a cancellation too.
      ended = std::current_exception();
    }
    // The task group is closed first, the connection second; what ended the group wins over
    // a failing close, which is logged.
    std::exception_ptr close_error;
    try {
      co_await websocket->close();
    } catch (...) {
      close_error = std::current_exception();
    }
    if (close_error) {
      // A close error is thrown only if the group ended without an exception. Otherwise it is
      // logged, or dropped silently if it is a cancellation, and the group's own exception goes
      // on.
      if (!ended) std::rethrow_exception(close_error);
      if (!qorv_core::is_cancellation(close_error)) {
        _logger.warning("Failed to close the Pipecat connection: %s",
                        qorv_core::error_message(close_error));
      }
    }
    if (ended) std::rethrow_exception(ended);
  };
  co_await _run_conversation(std::move(block));
}

}  // namespace qorv_inference::realtime_session
