/*
 * Sets up an OpenAI realtime session and runs one conversation over a WebSocket connection.
 * initialize settles the key and merges the configuration, which start_conversation later sends as
 * the first message. Two queues link the input and output sides, and the orchestrator that works
 * on them runs inside the connection's task group. The conversation ends by a CancelledError
 * thrown from the group body, so whatever is still running there stops too.
 */
#include "qorv_inference/realtime_session/openai_realtime_session.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/openai_realtime_orchestrator.hpp"
#include "qorv_inference/realtime_session/stream_end.hpp"

namespace qorv_inference::realtime_session {

const qorv_core::Json& openai_realtime::DEFAULT_REALTIME_SESSION_CONFIG() {
  static const qorv_core::Json config = {{openai_realtime::Key::TYPE, "realtime"}};
  return config;
}

namespace openai_realtime_session_detail {

// Turns a key that was not found into an empty Secret, which leaves initialize a single empty()
// test for both cases.
qorv_core::Secret resolve_key(const std::optional<qorv_core::Secret>& given) {
  return qorv_clients::find_api_key(given, "OPENAI_API_KEY").value_or(qorv_core::Secret(""));
}

}  // namespace openai_realtime_session_detail

void OpenAIRealtimeSession::initialize(OpenAIRealtimeSessionOptions options) {
  base_url_ = std::move(options.base_url);
  tls_ = std::move(options.tls);
  _logger.info(
      "The 'OpenAIRealtimeSession' class is currently in beta and may be subject to changes in "
      "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
      "avoid using it in production environments.");
  // Checked ahead of the config and the key, so a missing client package is reported first.
  qorv_core::check_optional_packages("openai", {.extras = "openai"});
  model_name = std::move(options.model_name);
  api_key = openai_realtime_session_detail::resolve_key(options.api_key);
  config = openai_realtime::DEFAULT_REALTIME_SESSION_CONFIG();
  // An absent config and a JSON null both leave just the default.
  if (options.config && !options.config->is_null()) {
    if (!options.config->is_object())
      throw qorv_core::TypeError("`config` must be a mapping, got " +
                                 std::string(options.config->type_name()));
    // The merge is shallow: {"a": 1} gives {"type": "realtime", "a": 1}, while a nested object
    // replaces the default's value whole and a given "type" wins.
    for (const auto& [key, value] : options.config->items()) config[key] = value;
  }
  if (api_key.empty()) {
    throw qorv_core::ValueError(
        "If `api_key` is not provided, the `OPENAI_API_KEY` environment variable must be set.");
  }
}

qorv_core::Task<void> OpenAIRealtimeSession::start_conversation(
    InputStreamers input_streamers, OutputStreamers output_streamers,
    std::shared_ptr<schema::RealtimeState> state) {
  _logger.info("Starting 'OpenAIRealtimeSession' with model: " + qorv_core::py_repr(model_name) +
               ".");
  auto input_queue = std::make_shared<schema::RealtimeEventQueue>();
  auto output_queue = std::make_shared<schema::RealtimeEventQueue>();
  // The queues and streamers are captured by value, so the block holds its own references to them.
  ConversationBlock block = [this, input_queue, output_queue, input_streamers, output_streamers,
                             state](std::shared_ptr<TerminationMark> mark) -> qorv_core::Task<void> {
    qorv_clients::openai::RealtimeConnectOptions connect{
        .api_key = api_key, .model = model_name, .base_url = base_url_, .tls = tls_};
    std::shared_ptr<qorv_clients::openai::RealtimeConnection> connection =
        co_await qorv_clients::openai::RealtimeConnection::connect(std::move(connect));
    auto body = [&](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
      // Sent before the orchestrator exists, so no input can reach the service ahead of the
      // configuration.
      co_await connection->session_update(config);
      auto orchestrator = std::make_shared<OpenAIRealtimeOrchestrator>(
          connection, tg, input_queue, output_queue, input_streamers, output_streamers, state,
          _logger);
      // Must be set before start, which does not return until the loops are over.
      orchestrator->termination_mark = mark;
      co_await orchestrator->start();
      // Leaving the group cancels what still runs.
      throw qorv_core::CancelledError("");
    };
    ConnectionBody run = body;
    // Closing has to be awaited, which a destructor cannot do, so it is passed along as a
    // callable.
    ConnectionClose close = [&]() -> qorv_core::Task<void> { co_await connection->close(); };
    co_await run_then_close(std::move(run), std::move(close));
  };
  co_await _run_conversation(std::move(block));
}

}  // namespace qorv_inference::realtime_session
