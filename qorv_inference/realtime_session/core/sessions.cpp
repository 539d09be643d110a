// The core's part of the realtime sessions: what a program that constructs or starts one
// links, whether or not it links the realtime component (core/implementation.hpp).
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/core/implementation.hpp"

namespace qorv_inference::realtime_session {

namespace sessions_core {
// The slot is a function-local static, so it is built on first use. A component that installs its
// table from its own static initialiser therefore finds it ready, whatever order the program's
// units are initialised in. The pointer is atomic, so a reader on another thread sees either null
// or the whole stored pointer.
std::atomic<const SessionImplementation*>& implementation_slot() {
  static std::atomic<const SessionImplementation*> slot{nullptr};
  return slot;
}
}  // namespace sessions_core

// Keeps the pointer and copies nothing: the table must stay alive for as long as sessions can be
// built or started. A second call replaces the first table, and a null pointer takes the program
// back to the state without a component.
void install_session_implementation(const SessionImplementation* implementation) {
  sessions_core::implementation_slot().store(implementation);
}

bool session_implementation_available() {
  return sessions_core::implementation_slot().load() != nullptr;
}

// Reads the slot anew on each call, so a session built under one table starts under whichever is
// installed by then. `class_name` serves the message alone: for "XAIRealtimeSession" the error
// begins "'XAIRealtimeSession' needs the realtime component".
const SessionImplementation& session_implementation(std::string_view class_name) {
  const SessionImplementation* implementation = sessions_core::implementation_slot().load();
  if (implementation == nullptr) {
    throw qorv_core::ImportError(
        "'" + std::string(class_name) +
        "' needs the realtime component, which this program does not link "
        "(qorv::qorv_inference_realtime; find_package(qorv_inference COMPONENTS realtime)). "
        "Required extra: 'realtime'.");
  }
  return *implementation;
}

// Without a configuration the retry is derived from the default session timeout. The table is not
// consulted here; each provider's constructor does that in its body, once this base is complete.
BaseRealtimeSession::BaseRealtimeSession(std::optional<qorv_core::RetryConfig> config)
    : _logger(qorv_core::LoggerManager().get_logger(
          "qorv_inference.realtime_session.realtime_session")),
      retry_config(config ? std::move(*config)
                          : qorv_core::RetryConfig::from_timeout(static_cast<double>(
                                qorv_inference::constants::REALTIME_SESSION_DEFAULT_TIMEOUT))) {}

// Tells an absent list from an empty one: nullopt passes, as the implementation then supplies the
// default streamers, while a list given with nothing in it is a ValueError.
void BaseRealtimeSession::_validate_streamers(const std::optional<InputStreamers>& streamers) {
  if (streamers && streamers->empty()) throw qorv_core::ValueError("IO streamers cannot be empty.");
}

void BaseRealtimeSession::_validate_streamers(const std::optional<OutputStreamers>& streamers) {
  if (streamers && streamers->empty()) throw qorv_core::ValueError("IO streamers cannot be empty.");
}

// A coroutine, so a refused list or a missing component reaches the caller through the task rather
// than from the call itself. Both lists are checked before the table is looked up and before
// anything is moved on, so a ValueError means that no provider work has begun.
qorv_core::Task<void> BaseRealtimeSession::start(std::optional<InputStreamers> input_streamers,
                                                 std::optional<OutputStreamers> output_streamers) {
  _validate_streamers(input_streamers);
  _validate_streamers(output_streamers);
  const SessionImplementation& implementation = session_implementation("BaseRealtimeSession");
  co_await implementation.start(*this, std::move(input_streamers), std::move(output_streamers));
}

// Runs `block` with a fresh mark and sorts its endings. A normal return ends here, without
// `on_cancelled` or the log line. An error other than a cancellation passes through unchanged. A
// cancellation runs `on_cancelled` and logs; it is then swallowed if the mark was set, or raised
// again if it came from outside.
qorv_core::Task<void> BaseRealtimeSession::_run_conversation(
    ConversationBlock block, std::function<qorv_core::Task<void>()> on_cancelled) {
  auto mark = std::make_shared<TerminationMark>();
  std::exception_ptr cancelled;
  try {
    co_await block(mark);
  } catch (...) {
    if (!qorv_core::is_cancellation(std::current_exception())) throw;
    // C++ allows no co_await inside a handler, so the cancellation is only kept here and the
    // clean-up is awaited after the block.
    cancelled = std::current_exception();
  }
  if (!cancelled) co_return;
  // The callback may be empty. If it raises, its error takes the place of the kept cancellation
  // and the lines below do not run.
  if (on_cancelled) co_await on_cancelled();
  _logger.info(CONVERSATION_ENDED_MESSAGE);
  // The conversation's own end is a success; only someone else's cancellation goes on.
  if (!mark->is_set()) qorv_core::rethrow_as_cancelled(cancelled);
}

// The base takes `retry_config` out of the options first, so the initialiser receives them with
// that member already moved from and must read the configuration from the session. If the
// initialiser throws, the constructor fails and this class's destructor does not run.
GoogleRealtimeSession::GoogleRealtimeSession(GoogleRealtimeSessionOptions options)
    : BaseRealtimeSession(std::move(options.retry_config)) {
  session_implementation("GoogleRealtimeSession").google_initialize(*this, std::move(options));
}

GoogleRealtimeSession::~GoogleRealtimeSession() = default;

// Not a coroutine: it hands back the component's own task. A missing component therefore raises at
// the call, before there is a task to await. The task is given the session by reference, so the
// session has to outlive it.
qorv_core::Task<void> GoogleRealtimeSession::_start(InputStreamers input_streamers,
                                                    OutputStreamers output_streamers,
                                                    std::shared_ptr<schema::RealtimeState> state) {
  return session_implementation("GoogleRealtimeSession")
      .google_start(*this, std::move(input_streamers), std::move(output_streamers),
                    std::move(state));
}

// Delegates to the constructor below, so the table is called from one place. Each argument moves a
// different member of `options`, so the order in which they are evaluated does not matter.
LiveKitRealtimeSession::LiveKitRealtimeSession(LiveKitRealtimeSessionOptions options)
    : LiveKitRealtimeSession(std::move(options.url), std::move(options.api_key),
                             std::move(options.api_secret), std::move(options.room_name),
                             std::move(options.identity), std::move(options.retry_config),
                             std::move(options.room_factory)) {}

// `config` stops at the base; the other six values go on to the initialiser in the order the table
// declares. Key, room and identity are all optional strings, so the compiler would not notice two
// of them swapped.
LiveKitRealtimeSession::LiveKitRealtimeSession(std::string url, std::optional<std::string> key,
                                               std::optional<qorv_core::Secret> secret,
                                               std::optional<std::string> room,
                                               std::optional<std::string> who,
                                               std::optional<qorv_core::RetryConfig> config,
                                               livekit::RoomFactory factory)
    : BaseRealtimeSession(std::move(config)) {
  session_implementation("LiveKitRealtimeSession")
      .livekit_initialize(*this, std::move(url), std::move(key), std::move(secret), std::move(room),
                          std::move(who), std::move(factory));
}

qorv_core::Task<void> LiveKitRealtimeSession::_start(InputStreamers input_streamers,
                                                     OutputStreamers output_streamers,
                                                     std::shared_ptr<schema::RealtimeState> state) {
  return session_implementation("LiveKitRealtimeSession")
      .livekit_start(*this, std::move(input_streamers), std::move(output_streamers),
                     std::move(state));
}

// As with the other option structs, the retry configuration has left `options` by the time the
// body passes the rest on.
OpenAIRealtimeSession::OpenAIRealtimeSession(OpenAIRealtimeSessionOptions options)
    : BaseRealtimeSession(std::move(options.retry_config)) {
  session_implementation("OpenAIRealtimeSession").openai_initialize(*this, std::move(options));
}

qorv_core::Task<void> OpenAIRealtimeSession::_start(InputStreamers input_streamers,
                                                    OutputStreamers output_streamers,
                                                    std::shared_ptr<schema::RealtimeState> state) {
  return session_implementation("OpenAIRealtimeSession")
      .openai_start(*this, std::move(input_streamers), std::move(output_streamers),
                    std::move(state));
}

// The URL is all the initialiser gets, since the configuration is already with the base.
PipecatRealtimeSession::PipecatRealtimeSession(std::string websocket_url,
                                               std::optional<qorv_core::RetryConfig> config)
    : BaseRealtimeSession(std::move(config)) {
  session_implementation("PipecatRealtimeSession")
      .pipecat_initialize(*this, std::move(websocket_url));
}

qorv_core::Task<void> PipecatRealtimeSession::_start(InputStreamers input_streamers,
                                                     OutputStreamers output_streamers,
                                                     std::shared_ptr<schema::RealtimeState> state) {
  return session_implementation("PipecatRealtimeSession")
      .pipecat_start(*this, std::move(input_streamers), std::move(output_streamers),
                     std::move(state));
}

XAIRealtimeSession::XAIRealtimeSession(XAIRealtimeSessionOptions options)
    : BaseRealtimeSession(std::move(options.retry_config)) {
  session_implementation("XAIRealtimeSession").xai_initialize(*this, std::move(options));
}

// `state` is a shared pointer: moving it passes on this call's reference, while the caller may
// keep its own to the same state across retries.
qorv_core::Task<void> XAIRealtimeSession::_start(InputStreamers input_streamers,
                                                 OutputStreamers output_streamers,
                                                 std::shared_ptr<schema::RealtimeState> state) {
  return session_implementation("XAIRealtimeSession")
      .xai_start(*this, std::move(input_streamers), std::move(output_streamers), std::move(state));
}

}  // namespace qorv_inference::realtime_session
