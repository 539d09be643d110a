/*
 * Runs the xAI realtime session against a scripted local WebSocket server and checks both
 * directions of the traffic. A test scripts the server, builds a session pointed at it, lets
 * run_session feed in events and collect output, then compares the JSON the server received with
 * the events the output handled. Gates shared between the script and the output hold the server
 * back until the expected events have arrived, so closing the connection cannot cut them off. The
 * first message sent is the session update, which is why indexes into the sent messages start at 1
 * for everything else. The construction tests need no server.
 */
#include "qorv_inference/realtime_session/xai_realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "qorv_support/websocket/client.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace xai_realtime_session_test {

using namespace qorv_inference::realtime_session;
using namespace realtime_wire;
using input_streamer::EventInputStreamer;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;
using schema::RealtimeActivityType;
using schema::RealtimeBytes;
using ::testing::IsEmpty;

// Points the session at the local server instead of the public service. Under TLS the server's
// self-signed certificate has to be given as the trusted CA, since no system root vouches for it.
XAIRealtimeSessionOptions options_for(const WebSocketServer& server, bool tls = false) {
  XAIRealtimeSessionOptions o{.model_name = "grok-voice", .api_key = qorv_core::Secret("xai-test")};
  o.base_url = server.url("/v1/realtime");
  if (tls) o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  return o;
}

// Answers for Oslo alone and gives a null JSON for another or absent city, so the expected result
// also proves that the call's arguments reached the function.
qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Current weather.", Json{{"type", "object"}},
      [](const Json& args) -> Json {
        return args.value("city", "") == "Oslo" ? Json{{"temp_c", 21}, {"sky", "clear"}} : Json();
      });
}

// Fails with a recognizable message, so the tools test can look for it in the local activity and
// make sure it is absent from what was sent.
qorv_core::Tool failing_tool() {
  return qorv_core::Tool::from_function("lookup", "Looks things up.", Json{{"type", "object"}},
                                        [](const Json&) -> Json {
                                          throw qorv_core::RuntimeError("db password is hunter2");
                                        });
}

// The parameter says whether the connection uses TLS, so the same conversation must give the same
// result over ws and wss.
class XAIRealtimeWire : public ::testing::TestWithParam<bool> {};

// The first message, the URL and header, a text turn and every kind of server message.
TEST_P(XAIRealtimeWire, SessionUpdateThenTextThenServerMessages) {
  const bool tls = GetParam();
  auto gate = std::make_shared<qorv_testing::Gate>();
  WebSocketServer server({fixture_reply({1, 2}, "xai_realtime/conversation.chunks.txt", gate)},
                         {.tls = tls});

  auto o = options_for(server, tls);
  // The space and the slash need escaping in a query string: "grok voice/fast" must arrive as
  // grok%20voice%2Ffast. The log keeps the plain name.
  o.model_name = "grok voice/fast";
  XAIRealtimeSession session(std::move(o));
  auto pusher = std::make_shared<EventInputStreamer>();
  // Five is the number of output events checked below. It must change along with the fixture, or
  // the gate would open at the wrong moment.
  auto out = gated_output(gate, 5);
  qorv_core::LogCapture logs;
  auto error = run_session(session, {pusher}, {out}, pusher, {RealtimeEvent::input_text("")});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());

  const auto c = server.connection(0);
  EXPECT_EQ(c.target, "/v1/realtime?model=grok%20voice%2Ffast");
  EXPECT_EQ(c.header("Authorization"), "Bearer xai-test");
  const auto sent = received_json(c);
  // One session update, then two messages for the single text turn: the item that holds the text
  // and the request for a response.
  ASSERT_EQ(sent.size(), 3u);
  const Json expected = qorv_testing::fixture_json("xai_realtime/session_update_default.request.json");
  // The dumps are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(sent[0].dump(), expected.dump()) << "the default, in its order";
  EXPECT_EQ(sent[1], (Json{{"type", "conversation.item.create"},
                           {"item",
                            {{"type", "message"},
                             {"role", "user"},
                             {"content", Json::array({{{"type", "input_text"}, {"text", ""}}})}}}}))
      << "an empty text is still sent";
  EXPECT_EQ(sent[2], (Json{{"type", "response.create"}}));

  ASSERT_EQ(out->handled.size(), 5u);
  EXPECT_EQ(out->handled[0], RealtimeEvent::input_text("hello there")) << "what the user said";
  EXPECT_EQ(out->handled[1], RealtimeEvent::output_text("Hi"));
  EXPECT_EQ(out->handled[2], RealtimeEvent::output_text("Hi")) << "text deltas read alike";
  EXPECT_EQ(out->handled[3], RealtimeEvent::output_audio(RealtimeBytes{0, 1, 2, 3}));
  EXPECT_EQ(out->handled[4], RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  EXPECT_EQ(count_logs(logs, "Unable to decode audio payload."), 1u) << "a null delta is silent";
  EXPECT_EQ(count_logs(logs, "Skipping malformed JSON message from XAI WebSocket."), 1u);
  EXPECT_TRUE(logs.contains("Starting 'XAIRealtimeSession' with model: 'grok voice/fast'."));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  EXPECT_FALSE(logs.contains("xai-test")) << "the key is never logged";
  using qorv_core::LogLevel;
  // The checks above look only at the text of a log line. These pin its level too, so a skipped
  // payload stays a warning and does not turn into an error.
  EXPECT_TRUE(logged(logs, LogLevel::WARNING, "Unable to decode audio payload."));
  EXPECT_TRUE(logged(logs, LogLevel::WARNING, "Skipping malformed JSON message from XAI WebSocket."));
  EXPECT_TRUE(logged(logs, LogLevel::INFO, "Starting 'XAIRealtimeSession' with model: 'grok voice/fast'."));
  EXPECT_TRUE(logged(logs, LogLevel::INFO, "Conversation ended successfully."));
}

// The generator names the two runs after the URL scheme, so a failure shows up with the suffix /ws
// or /wss instead of an index.
INSTANTIATE_TEST_SUITE_P(Transport, XAIRealtimeWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(XAIRealtimeInput, AudioAsBase64AndWhatIsNotSent) {
  WebSocketScript script;
  // After the session update the server waits for exactly three messages: one audio append, then
  // the two that make up a text turn.
  script.receive(1).receive(3).close(1000);
  WebSocketServer server({script});
  XAIRealtimeSession session(options_for(server));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<RecordingOutput>();
  // Of the five events, the empty audio, the audio event that carries text and the image send
  // nothing. The audio bytes give one message and the interruption gives two, which with the
  // session update makes four.
  auto error = run_session(
      session, {pusher}, {out}, pusher,
      {RealtimeEvent::input_audio(RealtimeBytes{}), RealtimeEvent::input_audio(std::string("text")),
       RealtimeEvent::input_image(RealtimeBytes{9}), RealtimeEvent::input_audio(RealtimeBytes{0xFF, 0, 1}),
       RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  const auto sent = received_json(server.connection(0));
  ASSERT_EQ(sent.size(), 4u);
  // The bytes FF 00 01 split into the six-bit groups 63, 48, 0 and 1, which base64 writes as
  // "/wAB".
  EXPECT_EQ(sent[1], (Json{{"type", "input_audio_buffer.append"}, {"audio", "/wAB"}}));
  // An activity other than the termination carries the text data type: sent as user text.
  EXPECT_EQ(sent[2]["item"]["content"][0]["text"], "interruption");
  EXPECT_EQ(sent[3], (Json{{"type", "response.create"}}));
}

// Speech start sets the flag and cancels the response; output taken while it is set is
// dropped, activities pass; speech stop clears it.
TEST(XAIRealtimeInput, BargeInDropsOutputUntilSpeechStops) {
  auto first_done = std::make_shared<qorv_testing::Gate>();
  auto second_done = std::make_shared<qorv_testing::Gate>();
  // The payload decodes to the bytes 3 and 4, and the next one to 5 and 6. Only the second pair
  // may reach the output, so the two cannot be confused.
  const std::string audio_b = R"({"type":"response.output_audio.delta","delta":"AwQ="})";
  const std::string audio_c = R"({"type":"response.output_audio.delta","delta":"BQY="})";
  const std::string done = R"({"type":"response.done","response":{"status":"cancelled"}})";
  WebSocketScript script;
  // The second receive waits for the response.cancel before more output is sent. The wait on
  // first_done then keeps the flag set until the output side has worked through the dropped items;
  // if speech stopped earlier, queued audio could still be taken with the flag cleared and be
  // played.
  script.receive(1)
      .send_text(R"({"type":"input_audio_buffer.speech_started","audio_start_ms":10})")
      .receive(1)
      .send_text(audio_b)
      .send_text(R"({"type":"response.output_audio_transcript.delta","delta":"dropped"})")
      .send_text(done)
      .wait_for(first_done)
      .send_text(R"({"type":"input_audio_buffer.speech_stopped","audio_end_ms":900})")
      .send_text(audio_c)
      .send_text(done)
      .wait_for(second_done)
      .close(1000);
  WebSocketServer server({script});
  XAIRealtimeSession session(options_for(server));
  auto pusher = std::make_shared<EventInputStreamer>();
  // The first gate opens after one handled event, the completion that passes during the
  // interruption. The second opens at three, once the later audio and its completion have arrived
  // too.
  auto out = gated_output(first_done, 1);
  out->more = {{3, second_done}};
  auto error = run_session(session, {pusher}, {out});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  const auto sent = received_json(server.connection(0));
  // The session update and a single cancel: the end of speech sends nothing to the server.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Json{{"type", "response.cancel"}}));
  ASSERT_EQ(out->handled.size(), 3u);
  EXPECT_EQ(out->handled[0], RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  EXPECT_EQ(out->handled[1], RealtimeEvent::output_audio(RealtimeBytes{5, 6}));
  EXPECT_EQ(out->handled[2], RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
}

// Calls are collected per response and run after it: a session tool is answered with its
// output encoded twice, a server-side call is skipped, one response request per batch; a
// failing tool sends the fixed text while the local activity keeps the real one.
TEST(XAIRealtimeTools, RoundTripsPerResponse) {
  auto gate = std::make_shared<qorv_testing::Gate>();
  WebSocketScript script;
  // Each batch is followed by a wait for two messages, the tool's output and the response request.
  // The second group of lines is therefore held back until the first call has been answered.
  script.receive(1);
  send_lines(script, fixture_lines("xai_realtime/tools_first.chunks.txt"));
  script.receive(2);
  send_lines(script, fixture_lines("xai_realtime/tools_second.chunks.txt"));
  script.receive(2).wait_for(gate).close(1000);
  WebSocketServer server({script});
  auto o = options_for(server);
  o.tools = std::vector<qorv_core::Tool>{weather_tool(), failing_tool()};
  XAIRealtimeSession session(std::move(o));
  auto pusher = std::make_shared<EventInputStreamer>();
  // Each of the two responses yields three events: its completion, the call and the call's result.
  auto out = gated_output(gate, 6);
  qorv_core::LogCapture logs;
  auto error = run_session(session, {pusher}, {out});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());

  const auto sent = received_json(server.connection(0));
  ASSERT_EQ(sent.size(), 5u);
  const Json expected = qorv_testing::fixture_json("xai_realtime/tool_outputs.request.json");
  // The fixture holds the four messages after the session update, hence the shift by one.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i + 1], expected[i]) << i;
  // The output field is a string that itself holds JSON, so it has to be parsed a second time.
  // Inside, the tool's result sits under its own "output" key.
  EXPECT_EQ(Json::parse(sent[1]["item"]["output"].get<std::string>()),
            (Json{{"output", {{"temp_c", 21}, {"sky", "clear"}}}}));
  // With no tools in the config, the list sent is just the session's own tools, in the order
  // given. Name, description and parameters sit directly beside the type, not in a nested function
  // object.
  EXPECT_EQ(sent[0]["session"]["tools"],
            (Json::array({{{"type", "function"}, {"name", "get_weather"}, {"description", "Current weather."},
                           {"parameters", {{"type", "object"}}}},
                          {{"type", "function"}, {"name", "lookup"}, {"description", "Looks things up."},
                           {"parameters", {{"type", "object"}}}}})));

  ASSERT_EQ(out->handled.size(), 6u);
  EXPECT_EQ(out->handled[0], RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  EXPECT_EQ(out->handled[1],
            RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL,
                                    Json{{"id", "call_weather"}, {"name", "get_weather"}, {"args", {{"city", "Oslo"}}}}));
  // "output" appears twice on purpose: the outer key belongs to the activity, and the inner object
  // is the same wrapped result that was sent to the server.
  EXPECT_EQ(out->handled[2],
            RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE,
                                    Json{{"output", {{"output", {{"temp_c", 21}, {"sky", "clear"}}}}}}));
  EXPECT_EQ(out->handled[3], RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  EXPECT_EQ(out->handled[4],
            RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL,
                                    Json{{"id", "call_fail"}, {"name", "lookup"}, {"args", Json::object()}}))
      << "malformed arguments: none";
  EXPECT_EQ(out->handled[5],
            RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE,
                                    Json{{"output", {{"error", "db password is hunter2"}}}}));
  EXPECT_TRUE(logs.contains("Skipping server-side tool call: 'web_search'"));
  EXPECT_TRUE(logs.contains("Error executing tool 'lookup'"));
  EXPECT_TRUE(logged(logs, qorv_core::LogLevel::DEBUG, "Skipping server-side tool call: 'web_search'"));
  EXPECT_TRUE(logged(logs, qorv_core::LogLevel::ERROR, "Error executing tool 'lookup'"))
      << "at error level, the error following";
  // Index 3 is the failing call's answer: 0 is the session update, and 1 and 2 belong to the first
  // batch. The exception's text must not leave the process.
  EXPECT_EQ(sent[3]["item"]["output"].get<std::string>().find("hunter2"), std::string::npos);
}

// A second response finishes while the first batch still runs: its batch waits its turn,
// and each batch gets its own response request.
TEST(XAIRealtimeTools, BatchesRunInTheOrderTheirResponsesFinished) {
  auto gate = std::make_shared<qorv_testing::Gate>();
  const std::string call_a =
      R"({"type":"response.function_call_arguments.done","call_id":"call_a","name":"slow","arguments":"{\"n\": 1}"})";
  const std::string call_b =
      R"({"type":"response.function_call_arguments.done","call_id":"call_b","name":"slow","arguments":"{\"n\": 2}"})";
  const std::string done = R"({"type":"response.done","response":{"status":"completed"}})";
  WebSocketScript script;
  // Both responses are sent without waiting for an answer in between, so the second batch is
  // complete while the first may still be running. The four messages awaited are an output and a
  // response request for each batch.
  script.receive(1).send_text(call_a).send_text(done).send_text(call_b).send_text(done).receive(4);
  script.wait_for(gate).close(1000);
  WebSocketServer server({script});
  // The output is created before the tool because the tool reads its list of handled events. Six
  // events are two completions plus a call and a result for each of the two calls.
  auto out = gated_output(gate, 6);
  // The first call returns only once both responses have finished.
  auto slow = qorv_core::Tool::from_function(
      "slow", "Waits for the second response.", Json{{"type", "object"}},
      [out](Json args) -> Task<Json> {
        // Counts the completions handled so far, each match adding 1. The first call yields until
        // the count is 2, which also shows that the session goes on receiving and delivering
        // events while a tool runs. By the time the second call starts the count is already there,
        // so it returns at once.
        auto finished = [&] {
          std::size_t n = 0;
          for (const auto& e : out->handled) n += e.is_activity(RealtimeActivityType::TEXT_COMPLETE);
          return n;
        };
        while (finished() < 2) co_await yield_once();
        co_return args["n"];
      });
  auto o = options_for(server);
  o.tools = std::vector<qorv_core::Tool>{slow};
  XAIRealtimeSession session(std::move(o));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto error = run_session(session, {pusher}, {out});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  const auto sent = received_json(server.connection(0));
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1]["item"]["call_id"], "call_a");
  EXPECT_EQ(sent[1]["item"]["output"], "{\"output\": 1}");
  // The first batch's response request must come before anything of the second batch. Outputs sent
  // together, or one shared request, would break this order.
  EXPECT_EQ(sent[2], (Json{{"type", "response.create"}}));
  EXPECT_EQ(sent[3]["item"]["call_id"], "call_b");
  EXPECT_EQ(sent[3]["item"]["output"], "{\"output\": 2}");
  EXPECT_EQ(sent[4], (Json{{"type", "response.create"}}));
}

// Without tools there is no tool task: calls are collected but nothing answers them.
TEST(XAIRealtimeTools, WithoutToolsCallsAreNeverAnswered) {
  auto gate = std::make_shared<qorv_testing::Gate>();
  WebSocketServer server({fixture_reply({1}, "xai_realtime/tools_first.chunks.txt", gate)});
  XAIRealtimeSession session(options_for(server));
  EXPECT_TRUE(session.tool_dict.empty());
  auto pusher = std::make_shared<EventInputStreamer>();
  // The completion of the response is the one event to expect. A tool call activity would appear
  // here as a second event.
  auto out = gated_output(gate, 1);
  auto error = run_session(session, {pusher}, {out});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  // Just the session update was sent: with no tool run there is neither an output nor a response
  // request.
  EXPECT_EQ(received_json(server.connection(0)).size(), 1u);
  ASSERT_EQ(out->handled.size(), 1u);
}

TEST(XAIRealtimeInput, RemoteEndsOfTheStream) {
  struct Case {
    const char* name;
    WebSocketScript script;
    bool fails;
  };
  // A close frame ends the session normally whatever its code, so 1011 counts as a clean end just
  // like 1000. A connection dropped without a close frame, or a protocol error, makes the run
  // fail.
  const std::vector<Case> cases = {
      {"close_frame", WebSocketScript().receive(1).close(1000), false},
      {"close_frame_with_error_code", WebSocketScript().receive(1).close(1011, "internal"), false},
      {"drop_without_close_frame", WebSocketScript().receive(1).drop(), true},
      {"protocol_error",
       WebSocketScript().receive(1).send_raw(qorv_testing::websocket_frame(0x3, "x")).expect_disconnect(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is built through a callback because it needs the URL of a server that the helper
    // creates from the script.
    const Ending end = end_by_server(c.script, [](const WebSocketServer& server) {
      return std::make_unique<XAIRealtimeSession>(options_for(server));
    });
    ASSERT_TRUE(end.served);
    // The streamers must be closed in the failing cases as well, so an error from the socket may
    // not skip the clean-up.
    EXPECT_TRUE(end.streamers_closed);
    EXPECT_EQ(static_cast<bool>(end.error), c.fails) << qorv_core::error_message(end.error);
    // The socket's error reaches the caller wrapped, so it is taken out before its type is
    // checked. sole_error also expects it to be the only one: other tasks that stop because of it
    // must not add errors of their own.
    if (c.fails) {
      auto inner = sole_error(end.error);
      EXPECT_THROW(std::rethrow_exception(inner), qorv_support::websocket::Error);
    }
    // The success message belongs to clean ends alone; a failed run must not log it.
    EXPECT_EQ(end.success_logged, !c.fails);
  }
}

TEST(XAIRealtimeConstruction, BuildConfig) {
  struct Case {
    const char* name;
    std::optional<Json> config;
    std::optional<std::vector<qorv_core::Tool>> tools;
    // States the expected result as an edit of the default config, so a case names just what
    // differs and need not be touched when another default changes.
    std::function<void(Json&)> change;  // applied to the default for the expected mapping
  };
  const Json raw_tool = {{"type", "web_search"}};
  // The config is laid over the default. An audio mapping with just an output replaces that part
  // and keeps the rest of the audio settings, while a null replaces the whole entry. Known keys
  // stay where they are and new ones go to the end. For tools, the raw definitions from the config
  // come first and the formatted session tools follow.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, [](Json&) {}},
      {"voice_keeps_its_place", Json{{"voice", "ara"}}, std::nullopt, [](Json& c) { c["voice"] = "ara"; }},
      {"audio_output_only",
       Json{{"audio", {{"output", {{"format", {{"type", "audio/pcmu"}}}}}}}},
       std::nullopt,
       [](Json& c) { c["audio"]["output"] = {{"format", {{"type", "audio/pcmu"}}}}; }},
      {"audio_none", Json{{"audio", nullptr}}, std::nullopt, [](Json& c) { c["audio"] = nullptr; }},
      {"new_key_appended", Json{{"temperature", 0.5}}, std::nullopt,
       [](Json& c) { c["temperature"] = 0.5; }},
      {"empty_tools_add_nothing", std::nullopt, std::vector<qorv_core::Tool>{}, [](Json&) {}},
      {"raw_definitions_first",
       Json{{"tools", Json::array({raw_tool})}},
       std::vector<qorv_core::Tool>{weather_tool()},
       [&](Json& c) {
         c["tools"] = Json::array({raw_tool, XAIRealtimeSession::_format_tools({weather_tool()})[0]});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default is fetched anew for each case, so the edit made for one case does not carry over
    // into the next.
    Json expected = xai_realtime::DEFAULT_XAI_SESSION_CONFIG();
    c.change(expected);
    // Comparing the dumps makes key order part of the check, which the cases about a kept place
    // and an appended key rely on.
    EXPECT_EQ(XAIRealtimeSession::_build_config(c.tools, c.config).dump(), expected.dump());
  }
  // Here the config's tools are an object and not an array, so there is no list to append the
  // session's tools to, and the call must throw.
  EXPECT_THROW(XAIRealtimeSession::_build_config(std::vector<qorv_core::Tool>{weather_tool()},
                                                 Json{{"tools", {{"a", 1}}}}),
               qorv_core::TypeError);
}

TEST(XAIRealtimeConstruction, KeysAndTools) {
  {
    qorv_testing::ScopedEnv env("XAI_API_KEY", "xai-env");
    XAIRealtimeSession s({.model_name = "m", .api_key = qorv_core::Secret("")});
    (void)s;
    // Has the same name as the weather tool but another description, which tells the two apart
    // when the names collide.
    auto twice = qorv_core::Tool::from_function("get_weather", "Second.", Json{{"type", "object"}},
                                                [](const Json&) { return Json("second"); });
    XAIRealtimeSession with_tools(
        {.model_name = "m", .tools = std::vector<qorv_core::Tool>{weather_tool(), twice}});
    // The lookup table is keyed by name, so the second tool replaces the first and one entry is
    // left. The list in the config is not keyed and keeps both.
    ASSERT_EQ(with_tools.tool_dict.size(), 1u);
    EXPECT_EQ(with_tools.tool_dict.at("get_weather").description(), "Second.") << "the later one runs";
    EXPECT_EQ(with_tools.config["tools"].size(), 2u) << "both are sent";
  }
  // A null value removes the variable for the rest of the test, whatever the machine running it
  // has set. The earlier value was confined to the block above.
  qorv_testing::ScopedEnv env("XAI_API_KEY", nullptr);
  qorv_core::LogCapture logs;
  try {
    XAIRealtimeSession s({.model_name = "m"});
    ADD_FAILURE() << "constructed";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "If `api_key` is not provided, the `XAI_API_KEY` environment variable must be set.");
  }
  // The notice is there although the constructor threw, so it must be logged before the missing
  // key is noticed.
  EXPECT_TRUE(logs.contains("The 'XAIRealtimeSession' class is currently in beta"));
  EXPECT_TRUE(logged(logs, qorv_core::LogLevel::INFO, beta_notice("XAIRealtimeSession")));
}

// A whole conversation: a WAV file in, the answer's audio and transcript in files.
TEST(XAIRealtimeConversation, FileInToFileOut) {
  FileConversation run;
  // A fatal assertion inside a helper returns from the helper only. The wrapper stops this test as
  // well, so the lines below do not index into a result that was never filled.
  ASSERT_NO_FATAL_FAILURE(file_conversation(
      "xai_realtime/conversation.chunks.txt", 5,
      [](const WebSocketServer& server) {
        return std::make_unique<XAIRealtimeSession>(options_for(server));
      },
      run));
  EXPECT_EQ(run.sent[1]["type"], "input_audio_buffer.append");
  // A WAV file with a plain PCM header has 44 bytes before the samples. The other 4 are the audio
  // bytes 0 to 3 that the same fixture yields in the wire test.
  EXPECT_EQ(run.audio.size(), 44u + 4u);
  // The transcript holds the fixture's two "Hi" pieces joined with nothing between them, so deltas
  // are written as they come, without added spaces or line breaks.
  EXPECT_NE(run.text.find("HiHi"), std::string::npos) << run.text;
}

}  // namespace xai_realtime_session_test
