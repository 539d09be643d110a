/*
 * Runs one Gemini Live conversation over as many connections as it takes. initialize turns the
 * options into the connect configuration, the tool table and the client parameters, and creates
 * connection_, which _start_session dereferences on the Vertex AI path. start_conversation then
 * drives run_connections, which sends each attempt through run_observed and _run_conversation into
 * _start_session, where one socket and one orchestrator live inside a task group. A go-away comes
 * back up as an ExceptionGroup of ReconnectNeededError and leads to another round; other failures
 * end the conversation. The output queue, the streamers-open flag, the session state and the token
 * cache outlive a single connection.
 */
#include "qorv_inference/realtime_session/google_realtime_session.hpp"

#include <algorithm>
#include <any>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "qorv_clients/authorizer_token_source.hpp"
#include "qorv_clients/auth/google_auth.hpp"
#include "qorv_clients/google_genai/live.hpp"
#include "qorv_core/async_detail.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/utils/google.hpp"
#include "qorv_support/json_schema/inline_refs.hpp"
#include "qorv_support/net/deadline.hpp"

namespace qorv_inference::realtime_session {


namespace gemini_live {

// Hands out a reference to one shared object, so a caller that wants to change entries must copy
// it first, as _build_config does.
const qorv_core::Json& DEFAULT_LIVE_CONNECT_CONFIG() {
  // The two transcription entries carry no settings: an empty object is enough to ask for the
  // transcription.
  static const qorv_core::Json config = {{"response_modalities", qorv_core::Json::array({"AUDIO"})},
                              {"input_audio_transcription", qorv_core::Json::object()},
                              {"output_audio_transcription", qorv_core::Json::object()}};
  return config;
}

}  // namespace gemini_live

// The session's share of every connection: the access tokens, fetched once and refreshed
// shortly before they expire, so a reconnect does not exchange a new assertion each time.
struct GoogleRealtimeSession::Connection {
  // Null until the first Vertex AI connection builds it; a session with an API key leaves it null.
  std::shared_ptr<qorv_clients::BearerTokenAuthorizer> authorizer;
};

namespace gemini_live_session {

// Gives an empty string for a parameter that is missing, not JSON or not a string, so a caller
// cannot tell these cases from an empty value.
std::string text_param(const qorv_core::Kwargs& params, std::string_view name) {
  const qorv_core::Value* value = params.find(name);
  if (!value || !value->is_json() || !value->json().is_string()) return "";
  return value->json().get<std::string>();
}


// The spawned coroutine has a cancellation slot of its own, and deadlines are looked up by slot.
// The caller's deadline is therefore attached to the new slot for as long as the attempt runs.
// Both parameters are taken by value so that they live in this coroutine's frame.
qorv_core::Task<void> under_deadline(std::function<qorv_core::Task<void>()> attempt,
                                     std::shared_ptr<const qorv_support::net::Deadline> deadline) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  qorv_support::net::DeadlineScope scope(cs.slot(), std::move(deadline));
  co_await attempt();
}

// Runs one connection as a coroutine of its own and tells whether a cancellation came from
// outside meanwhile: a task group whose tasks failed reports their errors, not the
// cancellation, and a go-away in that group must not turn the caller's cancellation into a
// reconnect.
qorv_core::Task<void> run_observed(std::function<qorv_core::Task<void>()> attempt,
                                   bool& cancelled_from_outside) {
  // Owned jointly by the waiting coroutine and the completion handler, so the signal, the stored
  // error and the wait exist until both are done with them.
  struct Shared {
    std::exception_ptr error;
    boost::asio::cancellation_signal signal;
    qorv_core::detail::OwnerWait done;
  };
  auto shared = std::make_shared<Shared>();
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  // Read here, on the caller's slot, because the spawned coroutine could not find it from its own.
  auto deadline = qorv_support::net::deadline_of(cs.slot());
  // Named, outside any co_await expression: g++ 12 destroys such temporaries twice.
  auto executor = co_await boost::asio::this_coro::executor;
  // The error is stored before the wait opens, since the waiter reads it as soon as it wakes. It
  // is null when the attempt returned normally.
  auto finished = [shared](std::exception_ptr error) {
    shared->error = error;
    shared->done.open();
  };
  auto token = boost::asio::bind_cancellation_slot(shared->signal.slot(), std::move(finished));
  boost::asio::co_spawn(executor, under_deadline(std::move(attempt), std::move(deadline)),
                        std::move(token));
  // Weak: the wait that holds this handler lives inside `shared`.
  std::function<void()> on_cancel = [weak = std::weak_ptr<Shared>(shared), &cancelled_from_outside] {
    // Set before the signal goes out, so the caller learns of the cancellation even if the attempt
    // then ends with a different error or with none. The reference stays valid because
    // run_connections keeps the variable in its frame while it awaits.
    cancelled_from_outside = true;
    if (auto alive = weak.lock()) alive->signal.emit(boost::asio::cancellation_type::terminal);
  };
  co_await shared->done.wait(std::move(on_cancel));
  if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace gemini_live_session

// Options are moved out member by member, so tools, config and the credentials are still readable
// further down. The package check and the configuration build may throw, which ends the
// construction.
void GoogleRealtimeSession::initialize(GoogleRealtimeSessionOptions options) {
  base_url_ = std::move(options.base_url);
  tls_ = std::move(options.tls);
  http_client_ = std::move(options.http_client);
  reconnect_sleep_ = std::move(options.reconnect_sleep);
  connection_ = std::make_shared<Connection>();
  _logger.info(
      "The 'GoogleRealtimeSession' class is currently in beta and may be subject to changes in "
      "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
      "avoid using it in production environments.");
  qorv_core::check_optional_packages("google.genai", {.extras = "google"});
  model_name = std::move(options.model_name);
  config = _build_config(options.tools, options.config);
  if (options.tools) {
    // With two tools of one name, the later one stays in the table.
    for (const qorv_core::Tool& tool : *options.tools) tool_dict.insert_or_assign(tool.name(), tool);
  }
  // Missing credentials are passed on as JSON null, not as an empty object.
  const qorv_core::Json info = options.credentials_info.value_or(qorv_core::Json(nullptr));
  qorv_core::Kwargs auth = utils::build_google_auth_params(
      options.api_key, options.credentials_path, info, options.project_id, options.location);
  for (const auto& [name, value] : auth) client_params.set(name, value);
}

// Layers the configuration: defaults first, then the caller's entries, then the tools.
qorv_core::Json GoogleRealtimeSession::_build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                          const std::optional<qorv_core::Json>& config) {
  qorv_core::Json out = gemini_live::DEFAULT_LIVE_CONNECT_CONFIG();
  if (config && !config->is_null()) {
    if (!config->is_object()) throw qorv_core::TypeError("`config` must be a mapping.");
    // Replaces whole top-level entries without merging inside them. For example,
    // {"response_modalities": ["TEXT"]} drops "AUDIO" but leaves both transcription entries in
    // place.
    for (const auto& [key, value] : config->items()) out[key] = value;
  }
  if (tools && !tools->empty()) {
    qorv_core::Json declarations = qorv_core::Json::array();
    for (const qorv_core::Tool& tool : *tools) declarations.push_back(_format_tool(tool));
    // All declarations share one list element: tools a and b give [{"function_declarations": [a,
    // b]}]. This overwrites a "tools" entry from the caller's config, which survives only when no
    // tools were passed.
    out["tools"] = qorv_core::Json::array({{{"function_declarations", std::move(declarations)}}});
  }
  return out;
}

qorv_core::Json GoogleRealtimeSession::_format_tool(const qorv_core::Tool& tool) {
  qorv_core::Json parameters;
  try {
    parameters = qorv_support::json_schema::inline_refs(tool.input_schema());
  } catch (const qorv_support::json_schema::RefError& e) {
    // Rethrown with the tool's name, because the reference error alone would not tell which of
    // several tools has the bad schema.
    throw qorv_core::ValueError("The input schema of tool '" + tool.name() + "': " + e.what());
  }
  qorv_core::Json declaration = qorv_core::Json::object();
  declaration["name"] = tool.name();
  declaration["description"] = tool.description();
  declaration["parameters"] = std::move(parameters);
  // Lets the model go on with the conversation while the tool runs, instead of waiting for its
  // response.
  declaration["behavior"] = "NON_BLOCKING";
  return declaration;
}

// One error of another type is enough for false, and so is a nested group, even if it holds
// nothing but ReconnectNeededError: a real failure beside a go-away must surface.
bool GoogleRealtimeSession::_can_reconnect(const qorv_core::ExceptionGroup& exception_group) {
  const auto& errors = exception_group.exceptions();
  return std::all_of(errors.begin(), errors.end(), [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const ReconnectNeededError&) {
      return true;
    } catch (...) {
      return false;
    }
  });
}

qorv_core::Task<void> GoogleRealtimeSession::start_conversation(
    InputStreamers input_streamers, OutputStreamers output_streamers,
    std::shared_ptr<schema::RealtimeState> state) {
  _logger.info("Starting 'GoogleRealtimeSession' with model: '" + model_name + "'.");
  // A reconnect keeps the output side: the streamers stay open and the events not yet handed
  // to them wait in the same queue for the next connection's output loop.
  ConversationOutput output{std::make_shared<schema::RealtimeEventQueue>(),
                            std::make_shared<bool>(false)};
  // Errors are parked in an exception_ptr because co_await is not allowed inside a catch block,
  // and the streamers may still have to be closed before the error goes on.
  std::exception_ptr ended;
  try {
    co_await run_connections(input_streamers, output_streamers, state, output);
  } catch (...) {
    ended = std::current_exception();
  }
  // The flag is false when no connection left the streamers open, so there is nothing to close and
  // the result passes straight through.
  if (!*output.streamers_open) {
    if (ended) std::rethrow_exception(ended);
    co_return;
  }
  // No connection followed the last reconnect: the streamers it left open close here.
  *output.streamers_open = false;
  QORV_CANCELLATION_OBSERVED();
  for (const auto& streamer : output_streamers) {
    std::exception_ptr failed;
    try {
      co_await streamer->close();
    } catch (...) {
      // A failed close is only noted here, so the streamers after it still get closed.
      failed = std::current_exception();
    }
    if (!failed) continue;
    if (!ended) {
      // The first error wins. After a clean ending, the first failed close becomes the
      // conversation's error and later ones are logged; if the conversation had already failed,
      // all close errors are only logged.
      ended = failed;
    } else {
      _logger.error("Failed to close a streamer: " + qorv_core::error_message(failed));
    }
  }
  if (ended) std::rethrow_exception(ended);
}

qorv_core::Task<void> GoogleRealtimeSession::run_connections(
    InputStreamers input_streamers, OutputStreamers output_streamers,
    std::shared_ptr<schema::RealtimeState> state, ConversationOutput output) {
  // Counts go-aways in a row that came before content; a connection that carried content sets it
  // back to 0.
  int empty_go_aways = 0;
  for (;;) {
    // A new flag per connection, so content on an earlier connection does not make a later, empty
    // one look useful.
    auto received_content = std::make_shared<bool>(false);
    ConversationBlock block = [this, input_streamers, output_streamers, state, received_content,
                               output](std::shared_ptr<TerminationMark> mark) {
      return _start_session(input_streamers, output_streamers, state, std::move(mark),
                            received_content, output);
    };
    std::exception_ptr failure;
    bool cancelled_from_outside = false;
    try {
      // Returns at the conversation's own end; an outside cancellation goes on as itself.
      std::function<qorv_core::Task<void>()> attempt = [this, block]() {
        return _run_conversation(block);
      };
      co_await gemini_live_session::run_observed(std::move(attempt), cancelled_from_outside);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Without this check, a go-away arriving together with the caller's cancellation would pass
    // _can_reconnect and open another connection. A failure that is itself a cancellation needs no
    // replacement and is rethrown below.
    if (cancelled_from_outside && !qorv_core::is_cancellation(failure)) {
      // The caller gave up while the connection was failing: its cancellation goes first.
      throw qorv_core::CancelledError("cancelled");
    }
    bool reconnect = false;
    try {
      std::rethrow_exception(failure);
    } catch (const qorv_core::ExceptionGroup& group) {
      // Only a group can lead to a reconnect; an exception of another kind leaves the flag false
      // and is rethrown unchanged.
      reconnect = _can_reconnect(group);
    } catch (...) {
    }
    if (!reconnect) std::rethrow_exception(failure);
    if (*received_content) {
      empty_go_aways = 0;
      // Reconnects without a pause, since the service was evidently working.
      continue;
    }
    // A service that sends go-away before anything else is not helped by asking at once.
    if (++empty_go_aways >= gemini_live::MAX_EMPTY_GO_AWAYS) {
      throw exceptions::APIConnectionError(exceptions::InvokerErrorArgs{
          "Gemini Live asked for a reconnect " + std::to_string(empty_go_aways) +
              " times in a row before sending any content.",
          "GoogleRealtimeSession", nullptr, failure});
    }
    // Doubles from the first delay: counts 1 to 4 pause 1000, 2000, 4000 and 8000 ms, and the
    // fifth empty go-away throws above before reaching this line.
    const auto delay = std::min(gemini_live::FIRST_RECONNECT_DELAY * (1 << (empty_go_aways - 1)),
                                gemini_live::MAX_RECONNECT_DELAY);
    if (reconnect_sleep_) {
      co_await reconnect_sleep_(delay);
    } else {
      co_await qorv_core::sleep_for(delay);
    }
  }
}

qorv_core::Task<void> GoogleRealtimeSession::_start_session(InputStreamers input_streamers,
                                                 OutputStreamers output_streamers,
                                                 std::shared_ptr<schema::RealtimeState> state,
                                                 std::shared_ptr<TerminationMark> mark,
                                                 std::shared_ptr<bool> received_content) {
  // For a connection run on its own: a fresh queue, and no flag shared with other connections.
  ConversationOutput output{std::make_shared<schema::RealtimeEventQueue>(), nullptr};
  co_await _start_session(std::move(input_streamers), std::move(output_streamers), std::move(state),
                          std::move(mark), std::move(received_content), std::move(output));
}

qorv_core::Task<void> GoogleRealtimeSession::_start_session(
    InputStreamers input_streamers, OutputStreamers output_streamers,
    std::shared_ptr<schema::RealtimeState> state, std::shared_ptr<TerminationMark> mark,
    std::shared_ptr<bool> received_content, ConversationOutput output) {
  // Input starts empty on each connection, while the output queue is the conversation's and may
  // still hold events from the previous one.
  auto input_queue = std::make_shared<schema::RealtimeEventQueue>();
  auto output_queue = output.queue;
  // Read anew for each connection, so a handle stored during the last one is used to resume.
  const std::any handle = co_await state->get_session_handler();

  qorv_core::Json live_config = config;
  // Both spellings are refused because this function sets the entry itself and a caller's value
  // would clash with it.
  if (live_config.contains("session_resumption") || live_config.contains("sessionResumption")) {
    throw qorv_core::TypeError(
        "LiveConnectConfig() got multiple values for keyword argument 'session_resumption'");
  }
  qorv_core::Json resumption = qorv_core::Json::object();
  if (const auto* text = std::any_cast<std::string>(&handle)) resumption["handle"] = *text;
  // Sent even without a handle: the empty object still asks for resumption, so the service can
  // offer handles for later connections.
  live_config["session_resumption"] = std::move(resumption);

  qorv_clients::google_genai::LiveConnectOptions live_options;
  live_options.base_url = base_url_;
  live_options.tls = tls_;
  const qorv_core::Value* vertex = client_params.find("vertexai");
  if (vertex && vertex->is_json() && vertex->json() == true) {
    live_options.vertexai = true;
    live_options.project = gemini_live_session::text_param(client_params, "project");
    std::string location = gemini_live_session::text_param(client_params, "location");
    // An empty location leaves the connect options' own value untouched.
    if (!location.empty()) live_options.location = std::move(location);
    // Built on the first Vertex AI connection and reused afterwards, which keeps the cached token
    // across reconnects.
    if (!connection_->authorizer) {
      const qorv_core::Value* value = client_params.find("credentials");
      auto credentials =
          value ? value->object<const utils::GoogleServiceAccountCredentials>() : nullptr;
      if (!credentials) throw qorv_core::ValueError("Vertex AI needs service-account credentials.");
      qorv_clients::ServiceAccountTokenOptions token;
      token.account.client_email = credentials->client_email;
      token.account.private_key = credentials->private_key;
      token.account.private_key_id = credentials->private_key_id;
      token.account.project_id = credentials->project_id;
      if (!credentials->token_uri.empty()) token.account.token_uri = credentials->token_uri;
      // Cleared first so that the credentials' scopes replace the preset value instead of being
      // appended to it. The loop joins them with single spaces: "a" and "b" become "a b".
      token.scope.clear();
      for (const std::string& scope : credentials->scopes) {
        if (!token.scope.empty()) token.scope += " ";
        token.scope += scope;
      }
      token.http = http_client_;
      qorv_clients::BearerTokenOptions bearer;
      bearer.source = std::make_shared<qorv_clients::ServiceAccountTokenSource>(std::move(token));
      connection_->authorizer =
          std::make_shared<qorv_clients::BearerTokenAuthorizer>(std::move(bearer));
    }
    live_options.credentials =
        std::make_shared<qorv_clients::AuthorizerTokenSource>(connection_->authorizer);
  } else if (const qorv_core::Value* key = client_params.find("api_key")) {
    // The key may be held as a Secret object or as a JSON string; both end up as a Secret.
    if (auto secret = key->object<const qorv_core::Secret>()) {
      live_options.api_key = *secret;
    } else if (key->is_json() && key->json().is_string()) {
      live_options.api_key = qorv_core::Secret(key->json().get<std::string>());
    }
  }

  // Stands outside the try block: if connecting fails there is no session to close, and the error
  // goes directly to the caller.
  std::shared_ptr<qorv_clients::google_genai::LiveSession> live =
      co_await qorv_clients::google_genai::LiveSession::connect(std::move(live_options),
                                                               model_name, std::move(live_config));
  std::exception_ptr ended;
  try {
    // Captures locals by reference, which holds because this coroutine stays suspended in
    // TaskGroup::run until the group has ended.
    auto body = [&, this](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
      auto orchestrator = std::make_shared<GoogleRealtimeOrchestrator>(
          live, tg, input_queue, output_queue, input_streamers, output_streamers, state, tool_dict,
          _logger);
      // These three are assigned before start, so the orchestrator's loops see the conversation's
      // mark and flags from their first step.
      orchestrator->termination_mark = mark;
      orchestrator->received_content = received_content;
      orchestrator->outputs_open = output.streamers_open;
      std::exception_ptr stopped;
      try {
        co_await orchestrator->start();
      } catch (...) {
        stopped = std::current_exception();
      }
      // At the conversation's own end the socket is closed with its handshake while the
      // reads still wait (they end as cancelled); the group's cancellation would cut it.
      if (mark->is_set()) co_await live->close();
      if (stopped) std::rethrow_exception(stopped);
      // start never returns by itself; if it did, the group still winds down.
      throw qorv_core::CancelledError("");
    };
    co_await qorv_core::TaskGroup::run(std::move(body));
  } catch (...) {
    ended = std::current_exception();
  }
  // Leaving the connection closes it on every path; the error in flight wins over the close.
  try {
    // After a termination this is the second close, the first having run inside the group. Its
    // errors are dropped, so a failing close cannot replace the connection's own result.
    co_await live->close();
  } catch (...) {
  }
  if (ended) std::rethrow_exception(ended);
}

}  // namespace qorv_inference::realtime_session
