/*
 * Prepares and runs an xAI voice session. initialize stores the options, insists on an API key and
 * merges defaults, given settings and tools into `config`, so it must run before
 * start_conversation, which reads them. Each conversation then gets queues and a connection of its
 * own, sends the configuration first and leaves the rest to an orchestrator.
 */
#include "qorv_inference/realtime_session/xai_realtime_session.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/openai/realtime.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/stream_end.hpp"

namespace qorv_inference::realtime_session {

const qorv_core::Json& xai_realtime::DEFAULT_XAI_SESSION_CONFIG() {
  using xai_realtime::Key;
  // Built once, on first use, and const afterwards. _build_config works on a copy, so the settings
  // of one session do not leak into another.
  static const qorv_core::Json config = [] {
    qorv_core::Json c = qorv_core::Json::object();
    c[Key::VOICE] = "eve";
    c[Key::INSTRUCTIONS] = "You are a helpful assistant.";
    c[Key::TURN_DETECTION] = {{Key::TYPE, Key::SERVER_VAD}};
    qorv_core::Json input_format = {{Key::TYPE, "audio/pcm"},
                                    {Key::RATE, constants::InputAudioConfig::SAMPLE_RATE}};
    qorv_core::Json output_format = {{Key::TYPE, "audio/pcm"},
                                     {Key::RATE, constants::OutputAudioConfig::SAMPLE_RATE}};
    qorv_core::Json audio = qorv_core::Json::object();
    audio[Key::INPUT] = {{Key::FORMAT, input_format}};
    audio[Key::OUTPUT] = {{Key::FORMAT, output_format}};
    c[Key::AUDIO] = audio;
    return c;
  }();
  return config;
}

void XAIRealtimeSession::initialize(XAIRealtimeSessionOptions options) {
  base_url_ = std::move(options.base_url);
  tls_ = std::move(options.tls);
  _logger.info(
      "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in the "
      "future.\nIt is intended only for quick prototyping in local environments.\nPlease avoid "
      "using it in production environments.");
  qorv_core::check_optional_packages("websockets", {.extras = "xai"});
  model_name = std::move(options.model_name);
  if (auto key = qorv_clients::find_api_key(options.api_key, xai_realtime::Key::XAI_API_KEY)) {
    _api_key = std::move(*key);
  }
  // Catches both a key that was not found and one that is present but empty.
  if (_api_key.empty()) {
    throw qorv_core::ValueError(
        "If `api_key` is not provided, the `XAI_API_KEY` environment variable must be set.");
  }
  config = _build_config(options.tools, options.config);
  if (options.tools) {
    // Of two tools with the same name, the later one is kept for lookup, while the configuration
    // lists both.
    for (const auto& tool : *options.tools) tool_dict.insert_or_assign(tool.name(), tool);
  }
}

qorv_core::Json XAIRealtimeSession::_format_tools(const std::vector<qorv_core::Tool>& tools) {
  using xai_realtime::Key;
  qorv_core::Json out = qorv_core::Json::array();
  for (const auto& tool : tools) {
    // Name, description and parameters stand beside the type, not nested under a "function" key as
    // in the chat completions format.
    out.push_back({{Key::TYPE, Key::FUNCTION},
                   {Key::NAME, tool.name()},
                   {Key::DESCRIPTION, tool.description()},
                   {Key::PARAMETERS, tool.input_schema()}});
  }
  return out;
}

qorv_core::Json XAIRealtimeSession::_build_config(
    const std::optional<std::vector<qorv_core::Tool>>& tools,
    const std::optional<qorv_core::Json>& given) {
  using xai_realtime::Key;
  qorv_core::Json config = xai_realtime::DEFAULT_XAI_SESSION_CONFIG();
  if (given && !given->is_null()) {
    if (!given->is_object())
      throw qorv_core::TypeError("`config` must be a mapping, got " +
                                 std::string(given->type_name()));
    for (const auto& [key, value] : given->items()) {
      // Audio is merged one level deep, so giving only "output" keeps the default "input". Below
      // that the given value replaces the default whole: an "output" whose format holds just a
      // rate loses the default type.
      if (key == Key::AUDIO && value.is_object() && config.contains(Key::AUDIO) &&
          config[Key::AUDIO].is_object()) {
        qorv_core::Json audio = config[Key::AUDIO];
        for (const auto& [k, v] : value.items()) audio[k] = v;
        config[key] = std::move(audio);
      } else {
        // Other keys are replaced outright. A null is stored as well, so a given null
        // turn_detection overrides the default instead of being skipped.
        config[key] = value;
      }
    }
  }
  if (tools && !tools->empty()) {
    if (!config.contains(Key::TOOLS)) config[Key::TOOLS] = qorv_core::Json::array();
    const qorv_core::Json& existing = config[Key::TOOLS];
    // Only an absent "tools" key is filled in above; one that is present but not a list, null
    // included, is an error once there are tools to add.
    if (!existing.is_array())
      throw qorv_core::TypeError("`config[\"tools\"]` must be a list to take the tools, got " +
                                 std::string(existing.type_name()));
    // Entries from the given configuration come first, then the session's tools: one entry and two
    // tools make a list of three. The joining is done on a copy because `existing` refers into the
    // configuration being changed.
    qorv_core::Json joined = existing;
    for (auto& t : _format_tools(*tools)) joined.push_back(std::move(t));
    config[Key::TOOLS] = std::move(joined);
  }
  return config;
}

qorv_core::Task<void> XAIRealtimeSession::start_conversation(
    InputStreamers input_streamers, OutputStreamers output_streamers,
    std::shared_ptr<schema::RealtimeState> state) {
  _logger.info("Starting 'XAIRealtimeSession' with model: " + qorv_core::py_repr(model_name) + ".");
  auto input_queue = std::make_shared<schema::RealtimeEventQueue>();
  auto output_queue = std::make_shared<schema::RealtimeEventQueue>();
  // Queues, streamers and state are captured by value, so the block keeps its own hold on them.
  // The session is captured as a bare `this` and must outlive the conversation.
  ConversationBlock block = [this, input_queue, output_queue, input_streamers, output_streamers,
                             state](std::shared_ptr<TerminationMark> mark) -> qorv_core::Task<void> {
    // xAI Voice speaks the OpenAI realtime events at an endpoint of its own, as Python's JSON text.
    qorv_clients::openai::RealtimeConnectOptions connect{
        .api_key = _api_key,
        .model = model_name,
        .base_url = base_url_,
        .path = "",
        .event_text = qorv_clients::openai::RealtimeEventText::SPACED,
        .tls = tls_};
    // Connecting stays outside run_then_close: if it throws, there is no connection to close yet.
    std::shared_ptr<qorv_clients::openai::RealtimeConnection> ws =
        co_await qorv_clients::openai::RealtimeConnection::connect(std::move(connect));
    // Capturing by reference works because this coroutine awaits run_then_close below, so its
    // locals outlive both the body and the close.
    auto body = [&](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
      // Goes out before the orchestrator exists, so voice, audio formats and tools are sent ahead
      // of any input.
      co_await ws->session_update(config);
      auto orchestrator = std::make_shared<XAIRealtimeOrchestrator>(
          ws, tg, input_queue, output_queue, input_streamers, output_streamers, state, tool_dict,
          _logger);
      orchestrator->termination_mark = mark;
      co_await orchestrator->start();
      // Should start() return normally, the body still leaves by cancellation, so the task group
      // does not take it for a plain finish.
      throw qorv_core::CancelledError("");
    };
    ConnectionBody run = body;
    ConnectionClose close = [&]() -> qorv_core::Task<void> { co_await ws->close(); };
    co_await run_then_close(std::move(run), std::move(close));
  };
  co_await _run_conversation(std::move(block));
}

}  // namespace qorv_inference::realtime_session
