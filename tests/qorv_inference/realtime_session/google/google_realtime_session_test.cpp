/*
 * Drives GoogleRealtimeSession against a scripted WebSocket peer on the loopback and checks the
 * messages it sends, the events it hands on and the way it ends. A test writes one server script
 * for each expected connection, starts the session through Harness and then inspects what the peer
 * received and what Recorder kept. ScriptedInput uses the recorded events as its clock and
 * terminates the conversation once enough of them have arrived. Reconnects run through the same
 * two streamers, whose counters show which side is reopened. Tests without a socket cover
 * configuration, credentials and message building.
 */
#include "qorv_inference/realtime_session/google_realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qorv_clients/google_genai/live.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/websocket_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace google_realtime_session_test {

namespace rs = qorv_inference::realtime_session;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeEvent;
using rs::schema::RealtimeEventType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Logger name under which the session reports; the log checks filter by it, so records of other
// components do not disturb the counts.
constexpr const char* LOGGER = "qorv_inference.realtime_session.realtime_session";
constexpr const char* KEY = "AIza-live-test";

// Picks one message from the fixture by name; a name that is not there throws in at() and does not
// send an empty message.
std::string server_message(const std::string& name) {
  return qorv_testing::fixture_json("google_live/server.json").at(name).dump();
}

// Key order is ours to choose: compare the values only.
nlohmann::json unordered(const std::string& text) { return nlohmann::json::parse(text); }
// Json keeps the order in which keys were inserted, while nlohmann::json sorts them; the trip
// through text turns one into the other, so == ignores the order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Every event the conversation handed on, and how often it was opened and closed.
class Recorder : public rs::output_streamer::BaseOutputStreamer {
 public:
  std::vector<RealtimeEvent> events;
  int initialized = 0;
  int closed = 0;
  // Opened once this many events have been handed on, for a peer that waits for them.
  std::shared_ptr<qorv_testing::Gate> gate;
  // At the default of 0 a gate opens with the first event.
  std::size_t gate_after = 0;
  Task<void> initialize(std::shared_ptr<rs::schema::RealtimeState> s) override {
    // Counted before the base call, so an attempt shows up even if the base class throws.
    ++initialized;
    co_await BaseOutputStreamer::initialize(std::move(s));
  }
  Task<void> handle(const RealtimeEvent& event) override {
    // Recorded before the gate opens, so whoever waits on the gate finds the event in the list.
    // Later events call open() on the gate again.
    events.push_back(event);
    if (gate && events.size() >= gate_after) gate->open();
    co_return;
  }
  Task<void> close() override {
    ++closed;
    co_await BaseOutputStreamer::close();
  }
  std::string_view _class_name() const override { return "Recorder"; }
};

// Plays one script per connection: pushes events, or waits until the recorder has seen so
// many, so each step follows an event of the conversation, never a delay.
class ScriptedInput : public rs::input_streamer::BaseInputStreamer {
 public:
  using Script = std::function<Task<void>(ScriptedInput&)>;
  // Indexed by connection, from 0. A connection past the end of the list gets no script; its input
  // returns at once and the peer decides how that connection ends.
  std::vector<Script> connections;
  // Must be set before a script waits for output; Harness does it in its constructor.
  std::shared_ptr<Recorder> recorder;
  int initialized = 0;
  int closed = 0;

  void push(RealtimeEvent event) { input_queue->put_nowait(std::move(event)); }
  // The termination is queued like other events, so what was pushed before it is handled first.
  void terminate() { push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION)); }
  // Polls and gives the loop a turn each time, because the recorder runs on the same loop. It has
  // no limit of its own: a count that is not reached ends with the time limit of the test run.
  Task<void> wait_for_output(std::size_t count) {
    while (recorder->events.size() < count) co_await rs::yield_once();
  }

  Task<void> initialize(std::shared_ptr<rs::schema::RealtimeState> s,
                        std::shared_ptr<rs::schema::RealtimeEventQueue> q) override {
    ++initialized;
    co_await BaseInputStreamer::initialize(std::move(s), std::move(q));
  }
  Task<void> stream_input() override {
    // Advanced before the script runs, so a script that is cancelled halfway is not replayed on
    // the next connection.
    const std::size_t index = next_++;
    if (index < connections.size()) co_await connections[index](*this);
  }
  Task<void> close() override {
    ++closed;
    co_await BaseInputStreamer::close();
  }
  std::string_view _class_name() const override { return "ScriptedInput"; }

 private:
  // Kept across close and initialize, since one object serves the connections of a whole
  // conversation.
  std::size_t next_ = 0;
};

// Ends the conversation once `count` events have been handed on.
ScriptedInput::Script end_after(std::size_t count) {
  // The count covers the whole conversation, not one connection, because the recorder keeps its
  // events across reconnects. The closure stays in connections while its coroutine is suspended,
  // which matters as a coroutine lambda reads captures from the closure and not from its own
  // frame.
  return [count](ScriptedInput& in) -> Task<void> {
    co_await in.wait_for_output(count);
    in.terminate();
  };
}

// Leaves the connection open: an input that has finished does not end the conversation, so the
// peer's go-away or close has to.
ScriptedInput::Script nothing() {
  return [](ScriptedInput&) -> Task<void> { co_return; };
}

// Bundles the streamers and the recorded pauses of one test. The options hold a callback into this
// object, so it has to outlive the session.
struct Harness {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<ScriptedInput> input = std::make_shared<ScriptedInput>();
  std::vector<std::chrono::milliseconds> sleeps;

  Harness() { input->recorder = recorder; }

  rs::GoogleRealtimeSessionOptions options(const WebSocketServer& server) {
    rs::GoogleRealtimeSessionOptions o;
    o.model_name = "gemini-live-test";
    o.api_key = qorv_core::Secret(KEY);
    o.base_url = server.url("");
    // The peer's certificate is self-signed, so it has to be accepted here for servers started
    // with tls.
    o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
    // Notes the requested pause and returns at once, which lets the back-off tests read the delays
    // without waiting for them.
    o.reconnect_sleep = [this](std::chrono::milliseconds delay) -> Task<void> {
      sleeps.push_back(delay);
      co_return;
    };
    return o;
  }

  Task<void> start(rs::GoogleRealtimeSession& session) {
    // The lists share ownership with the harness, so the counters can still be read after the
    // session is done with the streamers.
    rs::InputStreamers inputs{input};
    rs::OutputStreamers outputs{recorder};
    co_await session.start(std::move(inputs), std::move(outputs));
  }

  // How `start` ended: null when it returned.
  std::exception_ptr run(rs::GoogleRealtimeSession& session) {
    // Takes a function that makes the task, not a finished task, and turns what start throws into
    // the returned pointer; 60 seconds bound a conversation that does not end.
    return qorv_testing::run_for([&]() { return start(session); }, std::chrono::seconds(60));
  }

  // On the program's one loop: a kept HTTP client's connections are bound to it.
  std::exception_ptr run_on_shared_loop(rs::GoogleRealtimeSession& session) {
    try {
      qorv_testing::run_loop(start(session), std::chrono::seconds(60));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
};

// The first message of a connection, and the messages after it.
Json received(const WebSocketServer& server, std::size_t connection, std::size_t index) {
  // Index 0 is the setup, so the first message after it is index 1. Asking for a message the peer
  // did not get throws.
  return qorv_core::json_loads(server.connection(connection).received.at(index).data);
}

// Flattens an event to type, colon and content, so a whole conversation compares as a list of
// strings: audio "new" gives output:audio[new], a user's transcript gives input: and its words,
// and an activity is followed by its metadata.
std::string kind(const RealtimeEvent& e) {
  std::string out = std::string(rs::schema::to_string(e.type)) + ":";
  if (e.type == RealtimeEventType::ACTIVITY) {
    out += e.text();
    // Skipped when empty, which is why the end of a turn reads activity:text_complete while the
    // end of a transcript also shows its role.
    if (!e.metadata.empty()) out += e.metadata.dump();
  } else if (e.data_type == rs::schema::RealtimeDataType::AUDIO) {
    out += "audio[" + e.text() + "]";
  } else {
    out += e.text();
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<RealtimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(kind(e));
  return out;
}

WebSocketScript opened() {
  WebSocketScript s;
  // Takes the client's setup and confirms it. Scripts built on this have used up message 0 before
  // their own steps start.
  s.receive(1).send_text(server_message("setup_complete"));
  return s;
}

// Its schema goes through $ref and $defs, so the configuration test can see the reference replaced
// by the place object itself.
qorv_core::Tool lookup_tool() {
  return qorv_core::Tool::from_function(
      "lookup", "Looks a city up.",
      Json::parse(R"({"type":"object","properties":{"place":{"$ref":"#/$defs/Place"}},
                      "required":["place"],
                      "$defs":{"Place":{"type":"object","properties":{"city_name":{"type":"string"}},
                                        "required":["city_name"]}}})"),
      [](const Json&) { return Json("found"); });
}

// ---- construction and configuration (no socket) ----

TEST(GoogleRealtimeSessionConfig, DefaultsMergesAndTools) {
  EXPECT_EQ(rs::GoogleRealtimeSession::_build_config(std::nullopt, std::nullopt),
            rs::gemini_live::DEFAULT_LIVE_CONNECT_CONFIG());
  // Given keys replace the defaults of the same name and the other defaults stay. Without a tool
  // list, the tools entry of the configuration passes through untouched.
  Json text_only = rs::GoogleRealtimeSession::_build_config(
      std::nullopt, Json{{"response_modalities", {"TEXT"}}, {"tools", "given"}});
  EXPECT_EQ(text_only.dump(),
            R"({"response_modalities":["TEXT"],"input_audio_transcription":{},"output_audio_transcription":{},"tools":"given"})");
  // An empty list behaves like no list: the configured tools entry survives.
  std::vector<qorv_core::Tool> none;
  EXPECT_EQ(rs::GoogleRealtimeSession::_build_config(none, Json{{"tools", "given"}})["tools"], "given");

  // Shares its name with the first tool to show two effects: both are declared to the model, but
  // the lookup table has one entry and the later tool wins.
  auto twin = qorv_core::Tool::from_function("lookup", "second", Json{{"type", "object"}},
                                            [](const Json&) { return Json(2); });
  std::vector<qorv_core::Tool> tools{lookup_tool(), twin};
  // Real tools replace the configured entry "given" and are gathered in one element of tools.
  Json with_tools = rs::GoogleRealtimeSession::_build_config(tools, Json{{"tools", "given"}});
  ASSERT_EQ(with_tools["tools"].size(), 1u);
  const Json& declarations = with_tools["tools"][0]["function_declarations"];
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_EQ(declarations[0]["parameters"]["properties"]["place"]["properties"]["city_name"]["type"],
            "string");
  EXPECT_FALSE(declarations[0]["parameters"].contains("$defs"));
  EXPECT_EQ(declarations[0]["behavior"], "NON_BLOCKING");
  EXPECT_EQ(declarations[1]["description"], "second");

  rs::GoogleRealtimeSessionOptions o{.model_name = "m", .api_key = qorv_core::Secret(KEY)};
  o.tools = tools;
  rs::GoogleRealtimeSession session(std::move(o));
  ASSERT_EQ(session.tool_dict.size(), 1u);
  EXPECT_EQ(session.tool_dict.at("lookup").description(), "second");
}

TEST(GoogleRealtimeSessionConfig, ToolSchemaThatCannotBeInlinedFailsByName) {
  // N refers to itself through c, so replacing references by their content would not come to an
  // end. The error has to name both the tool and the reference.
  auto recursive = qorv_core::Tool::from_function(
      "tree", "A tree.",
      Json::parse(R"({"properties":{"n":{"$ref":"#/$defs/N"}},"$defs":{"N":{"properties":{"c":{"$ref":"#/$defs/N"}}}}})"),
      [](const Json&) { return Json(); });
  try {
    (void)rs::GoogleRealtimeSession::_format_tool(recursive);
    FAIL() << "no error";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("tool 'tree'"));
    EXPECT_THAT(e.what(), HasSubstr("'#/$defs/N' is recursive"));
  }
}

TEST(GoogleRealtimeSessionConfig, CredentialsAndBetaNotice) {
  qorv_core::LogCapture capture;
  rs::GoogleRealtimeSession plain({.model_name = "m"});
  EXPECT_TRUE(plain.client_params.empty());
  // With an API key present, project and location are left out, hence the single entry.
  rs::GoogleRealtimeSession keyed(
      {.model_name = "m", .api_key = qorv_core::Secret(KEY), .project_id = "p", .location = "eu"});
  ASSERT_EQ(keyed.client_params.size(), 1u);
  EXPECT_TRUE(keyed.client_params.contains("api_key"));
  Json info = {{"type", "service_account"},
               {"project_id", "proj-1"},
               {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
               {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
               {"token_uri", "https://t/token"}};
  // The project comes from the account data; no location was given, so the default us-central1
  // applies.
  rs::GoogleRealtimeSession vertex({.model_name = "m", .credentials_info = info});
  EXPECT_EQ(vertex.client_params.at("project").json(), "proj-1");
  EXPECT_EQ(vertex.client_params.at("location").json(), "us-central1");
  // Removes the records of the sessions above. The one notice found later thus belongs to the
  // constructor that throws, so it is logged before the credentials are rejected.
  capture.clear();
  EXPECT_THROW(rs::GoogleRealtimeSession({.model_name = "m",
                                          .api_key = qorv_core::Secret(KEY),
                                          .credentials_path = "sa.json"}),
               qorv_core::ValueError);
  const auto notices = capture.texts(LOGGER, qorv_core::LogLevel::INFO);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "The 'GoogleRealtimeSession' class is currently in beta and may be subject to changes "
            "in the future.\nIt is intended only for quick prototyping in local environments.\n"
            "Please avoid using it in production environments.");
}

TEST(GoogleRealtimeSessionConfig, ReconnectOnlyWhenEveryErrorAsksForIt) {
  auto reconnect = std::make_exception_ptr(rs::ReconnectNeededError());
  auto other = std::make_exception_ptr(qorv_core::RuntimeError("streamer failed"));
  // Holds nothing but a reconnect request, yet counts as a different error, since groups inside
  // the group are not opened.
  auto nested = std::make_exception_ptr(qorv_core::ExceptionGroup("inner", {reconnect}));
  struct Case {
    std::vector<std::exception_ptr> errors;
    bool expected;
  };
  for (const Case& c : {Case{{reconnect, reconnect}, true}, Case{{reconnect, other}, false},
                        Case{{nested}, false}, Case{{reconnect}, true}}) {
    EXPECT_EQ(rs::GoogleRealtimeSession::_can_reconnect(qorv_core::ExceptionGroup("g", c.errors)),
              c.expected);
  }
}

// A tool schema's lists of types go out in the Schema form the official client sends
// (tests/tools/gen_google_live_schema_golden.mjs): "null" becomes `nullable`, one other type
// stays the type, several become an `anyOf`; a declaration's `response` schema likewise.
TEST(GoogleRealtimeSessionWire, ToolSchemaTypeListsGoOutAsTheClientSendsThem) {
  const Json golden = qorv_testing::fixture_json("google_live/schema_golden.json");
  WebSocketServer server({opened().expect_close(1000)});
  Harness h;
  // Zero events are needed, so the conversation terminates as soon as the input runs; the setup is
  // what this test is after.
  h.input->connections = {end_after(0)};
  auto o = h.options(server);
  o.tools = std::vector<qorv_core::Tool>{qorv_core::Tool::from_function(
      "count_things", "Counts things.", golden["input"], [](const Json&) { return Json(1); })};
  rs::GoogleRealtimeSession session(std::move(o));
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  const Json sent = received(server, 0, 0)["setup"]["tools"][0]["functionDeclarations"][0];
  // In the client's order too.
  EXPECT_EQ(sent["parameters"].dump(), golden["parameters"].dump());

  const Json config = {{"tools",
                        {{{"function_declarations",
                           {{{"name", "f"}, {"response", {{"type", {"string", "null"}}}}}}}}}}};
  const Json setup = qorv_clients::google_genai::live_setup_message("models/m", config);
  EXPECT_EQ(setup["setup"]["tools"][0]["functionDeclarations"][0]["response"].dump(),
            R"({"nullable":true,"type":"STRING"})");
  // A list of several types turns into an anyOf of its own, so a schema that already has one
  // leaves no place for it and is refused.
  const Json both = {
      {"tools",
       {{{"function_declarations",
          {{{"name", "f"},
            {"parameters", {{"type", {"string", "integer"}}, {"anyOf", Json::array()}}}}}}}}}};
  EXPECT_THROW(qorv_clients::google_genai::live_setup_message("models/m", both),
               qorv_core::ValueError);
}

TEST(GoogleLiveWire, SetupPlacesAndRefusals) {
  // Keys may come in camel or snake case. Generation settings gather under generationConfig with
  // the nested top_k, a bare voice name grows into the full speechConfig, and neither http_options
  // nor top_p, which is null, goes out.
  Json setup = qorv_clients::google_genai::live_setup_message(
      "models/m", Json{{"responseModalities", {"TEXT"}},
                       {"speech_config", "Kore"},
                       {"generation_config", {{"top_k", 3}}},
                       {"top_p", nullptr},
                       {"http_options", {{"timeout", 5}}},
                       {"proactivity", {{"proactive_audio", true}}}});
  EXPECT_EQ(setup.dump(),
            R"({"setup":{"model":"models/m","generationConfig":{"topK":3,"responseModalities":["TEXT"],)"
            R"("speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}},)"
            R"("proactivity":{"proactiveAudio":true}}})");
  // An unknown key is an error; it is neither passed on nor silently dropped.
  EXPECT_THROW(qorv_clients::google_genai::live_setup_message("models/m", Json{{"voice", "x"}}),
               qorv_core::ValueError);
  qorv_clients::google_genai::LiveConnectOptions vertex{.vertexai = true, .project = "p",
                                                       .location = "asia-east1"};
  EXPECT_EQ(qorv_clients::google_genai::live_model_name(vertex, "gem"),
            "projects/p/locations/asia-east1/publishers/google/models/gem");
  // A name that already starts with models/ is kept as it is.
  EXPECT_EQ(qorv_clients::google_genai::live_model_name({}, "models/gem"), "models/gem");
}

// ---- over a loopback peer ----

TEST(GoogleRealtimeSessionWire, SetupCarriesTheConnectConfigurationThenTheConversationEnds) {
  WebSocketServer server({opened().expect_close(1000)}, {.tls = true});
  Harness h;
  h.input->connections = {end_after(0)};
  auto o = h.options(server);
  o.tools = std::vector<qorv_core::Tool>{lookup_tool()};
  o.config = Json{
      {"system_instruction", "Be brief."},
      {"speech_config", {{"voice_config", {{"prebuilt_voice_config", {{"voice_name", "Puck"}}}}}}},
      {"temperature", 0.4},
      {"max_output_tokens", 256},
      {"realtime_input_config",
       {{"automatic_activity_detection", {{"disabled", false}, {"silence_duration_ms", 500}}},
        {"activity_handling", "START_OF_ACTIVITY_INTERRUPTS"}}},
      {"context_window_compression", {{"trigger_tokens", 2000}, {"sliding_window", {{"target_tokens", 1000}}}}}};
  rs::GoogleRealtimeSession session(std::move(o));
  qorv_core::LogCapture capture;
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  const auto c = server.connection(0);
  EXPECT_EQ(c.target, std::string(qorv_clients::google_genai::LIVE_GEMINI_PATH));
  // With an API key, the credential travels in its own header and Authorization stays empty; the
  // Vertex test checks the reverse.
  EXPECT_EQ(c.header("x-goog-api-key"), KEY);
  EXPECT_EQ(c.header("Authorization"), "");
  // The whole setup is compared, so an extra or missing field fails as well.
  EXPECT_EQ(unordered(c.received.at(0).data),
            unordered(qorv_testing::read_fixture("google_live/setup.request.json")));
  EXPECT_EQ(c.close_code, 1000);
  EXPECT_THAT(capture.texts(LOGGER, qorv_core::LogLevel::INFO),
              ::testing::IsSupersetOf({"Starting 'GoogleRealtimeSession' with model: 'gemini-live-test'.",
                                       "Conversation ended successfully."}));
  // The capture spans the whole run, from connect to close, so the key may not appear in what was
  // logged in between.
  EXPECT_FALSE(capture.contains(KEY));
  EXPECT_EQ(h.input->closed, 1);
  EXPECT_EQ(h.recorder->closed, 1);
}

TEST(GoogleRealtimeSessionWire, InputEventsBecomeRealtimeInputUntilTheTermination) {
  // Besides the setup the peer waits for six messages, one for each event pushed ahead of the
  // termination.
  WebSocketServer server({opened().receive(6).expect_close(1000)});
  Harness h;
  h.input->connections = {[](ScriptedInput& in) -> Task<void> {
    const rs::schema::RealtimeBytes pcm{0, 1, 2, 255};
    in.push(RealtimeEvent::input_text("Hello"));
    in.push(RealtimeEvent::input_audio(pcm));
    in.push(RealtimeEvent::input_audio(pcm, Json{{"mime_type", "audio/pcm;rate=16000"}}));
    in.push(RealtimeEvent::input_image(rs::schema::RealtimeBytes{0xff, 0xd8, 0xff}));
    in.push(RealtimeEvent::input_image(rs::schema::RealtimeBytes{0x89, 'P', 'N', 'G'},
                                       Json{{"mime_type", "image/png"}}));
    in.push(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
    in.terminate();
    // Queued behind the termination, so it must not reach the peer; a further message would also
    // upset the size check below.
    in.push(RealtimeEvent::input_text("never sent"));
    co_return;
  }};
  rs::GoogleRealtimeSession session(h.options(server));
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  const Json expected = qorv_testing::fixture_json("google_live/realtime_input.request.json");
  const auto c = server.connection(0);
  // The setup is message 0, hence the extra one here and the shift by one in the loop.
  ASSERT_EQ(c.received.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(unordered(c.received[i + 1].data), unordered(expected[i])) << i;
    // Input goes out as text frames, audio and images included.
    EXPECT_TRUE(c.received[i + 1].text);
  }
}

TEST(GoogleRealtimeSessionWire, ServerContentBecomesOutputEventsInOrder) {
  // The first message after the setup arrives in a binary frame and the second in a text frame;
  // both are read as JSON.
  WebSocketServer server({opened()
                              .send_binary(server_message("content"))
                              .send_text(server_message("transcript_finished_empty"))
                              .expect_close(1000)});
  Harness h;
  // Matches the eight events listed below, so the termination comes when the last one is in.
  h.input->connections = {end_after(8)};
  rs::GoogleRealtimeSession session(h.options(server));
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  // Audio comes out with its raw bytes, and an empty chunk still makes an event. A finished
  // transcript closes with a text_complete that names its role; the one without a role marks the
  // end of the turn.
  EXPECT_THAT(kinds(h.recorder->events),
              ElementsAre("output:audio[\x01\x02\x03\x04]", "output:audio[]", "input:What is the weather?",
                          R"(activity:text_complete{"role":"user"})", "output:It is sunny.",
                          R"(activity:text_complete{"role":"assistant"})", "activity:text_complete",
                          R"(activity:text_complete{"role":"assistant"})"));
}

TEST(GoogleRealtimeSessionWire, InterruptionDropsTheAudioStillQueued) {
  WebSocketServer server({opened()
                              .send_text(server_message("interrupted_audio"))
                              .send_text(server_message("after_interruption"))
                              .expect_close(1000)});
  Harness h;
  h.input->connections = {end_after(2)};
  rs::GoogleRealtimeSession session(h.options(server));
  EXPECT_EQ(h.run(session), nullptr);
  // The audio ahead of the interruption is missing from the list: it was still waiting when the
  // interruption came and is thrown away, while audio sent later is handed on.
  EXPECT_THAT(kinds(h.recorder->events), ElementsAre("activity:interruption", "output:audio[new]"));
}

TEST(GoogleRealtimeSessionWire, ToolCallsRunTogetherAndAnswerInOneResponsePerBatch) {
  // One receive after a batch proves that its two calls share a response. The third batch gets
  // none, and the turn end after it supplies the ninth event, which ends the conversation.
  WebSocketServer server({opened()
                              .send_text(server_message("tool_call_pair"))
                              .receive(1)
                              .send_text(server_message("tool_call_failures"))
                              .receive(1)
                              .send_text(server_message("tool_call_dropped"))
                              .send_text(server_message("turn_complete"))
                              .expect_close(1000)});
  Harness h;
  h.input->connections = {end_after(9)};
  // Lets the slow tool finish only after the fast one has run. If the calls ran one after the
  // other, the first would wait for an event that the second sets, and the test would hit its time
  // limit.
  auto clock_done = std::make_shared<qorv_core::AsyncEvent>();
  std::vector<std::string> finished;
  // The arguments are taken by value because the coroutine still uses them after it has been
  // suspended.
  auto slow = qorv_core::Tool::from_function(
      "slow_lookup", "Waits for the clock.", Json{{"type", "object"}},
      [&, clock_done](Json args) -> Task<Json> {
        co_await clock_done->wait();  // only returns when both run at once
        finished.push_back("slow");
        co_return Json{{"city", args["city"]}, {"sky", "clear"}};
      });
  auto fast = qorv_core::Tool::from_function("fast_clock", "Now.", Json{{"type", "object"}},
                                            [&, clock_done](Json) -> Task<Json> {
                                              finished.push_back("fast");
                                              clock_done->set();
                                              co_return Json("12:00");
                                            });
  // Throws instead of returning a result; the message becomes the error of that call's response
  // and the conversation carries on.
  auto leaky = qorv_core::Tool::from_function(
      "leaky", "Fails.", Json{{"type", "object"}},
      [](const Json&) -> Json { throw qorv_core::RuntimeError("db password is hunter2"); });
  auto o = h.options(server);
  o.tools = std::vector<qorv_core::Tool>{slow, fast, leaky};
  rs::GoogleRealtimeSession session(std::move(o));
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  // Opposite to the order of the calls, which start with slow_lookup.
  EXPECT_THAT(finished, ElementsAre("fast", "slow"));
  const Json expected = qorv_testing::fixture_json("google_live/tool_response.request.json");
  // Messages 1 and 2 are the responses to the first two batches; 0 is the setup.
  EXPECT_EQ(unordered(received(server, 0, 1)), unordered(expected[0]));
  EXPECT_EQ(unordered(received(server, 0, 2)), unordered(expected[1]));
  EXPECT_EQ(server.connection(0).received.size(), 3u);  // the batch of dropped calls sends nothing
  // Both calls of the first batch are announced before either finishes, then completions follow in
  // the order in which the tools end. A call to a tool that is not registered gets an error with
  // the quoted name.
  EXPECT_THAT(
      kinds(h.recorder->events),
      ElementsAre(
          R"(activity:tool_call{"id":"call-1","name":"slow_lookup","args":{"city":"Oslo"},"data":null})",
          R"(activity:tool_call{"id":"call-2","name":"fast_clock","args":{},"data":null})",
          R"(activity:tool_call_complete{"result":{"output":"12:00"}})",
          R"(activity:tool_call_complete{"result":{"output":{"city":"Oslo","sky":"clear"}}})",
          R"(activity:tool_call{"id":"call-3","name":"leaky","args":{},"data":null})",
          R"(activity:tool_call_complete{"result":{"error":"db password is hunter2"}})",
          R"(activity:tool_call{"id":"call-4","name":"missing_tool","args":{},"data":null})",
          R"(activity:tool_call_complete{"result":{"error":"'missing_tool'"}})",
          "activity:text_complete"));
}

TEST(GoogleRealtimeSessionWire, GoAwayReconnectsWithTheStoredHandle) {
  // The handle comes with resumable. The not_resumable message after it must not wipe the stored
  // handle.
  WebSocketServer server(
      {opened()
           .send_text(server_message("said_hello"))
           .send_text(server_message("resumable"))
           .send_text(server_message("not_resumable"))
           .send_text(server_message("go_away"))
           .expect_close(1000),
       opened().send_text(server_message("said_hello")).expect_close(1000)});
  Harness h;
  // said_hello makes two events, so four are reached when both connections have delivered theirs.
  h.input->connections = {nothing(), end_after(4)};
  rs::GoogleRealtimeSession session(h.options(server));
  qorv_core::LogCapture capture;
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  // An empty object asks for resumption without a handle, as there is none yet; the second setup
  // carries the stored one.
  EXPECT_EQ(received(server, 0, 0)["setup"]["sessionResumption"], Json::object());
  EXPECT_EQ(received(server, 1, 0)["setup"]["sessionResumption"], (Json{{"handle", "handle-1"}}));
  EXPECT_TRUE(h.sleeps.empty());  // the first connection carried content
  const auto infos = capture.texts(LOGGER, qorv_core::LogLevel::INFO);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Connection closing in 10s. Restarting the session..."), 1);
  // Logged once for the conversation and not again for the second connection.
  EXPECT_EQ(std::count(infos.begin(), infos.end(),
                       "Starting 'GoogleRealtimeSession' with model: 'gemini-live-test'."),
            1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Conversation ended successfully."), 1);
  EXPECT_EQ(h.input->initialized, 2);
  EXPECT_EQ(h.input->closed, 2);
  // The output side stays open across the reconnect: one conversation, one recording.
  EXPECT_EQ(h.recorder->initialized, 1);
  EXPECT_EQ(h.recorder->closed, 1);
}

// A go-away in the middle of an answer: output.wav holds what both connections said, the
// output streamers are opened and closed once, and the file input starts again from its
// beginning on the new connection.
TEST(GoogleRealtimeSessionWire, AReconnectKeepsTheOutputAlreadyReceived) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qorv_gemini_reconnect_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "question.wav";
  // Writes 0.3 seconds of a 440 Hz tone as 16-bit mono at 16 kHz, 0.3 x 16000 x 2 = 9600 bytes of
  // samples. It needs sox at this path.
  ASSERT_EQ(std::system(("/usr/bin/sox -n -r 16000 -c 1 -b 16 -e signed-integer " + wav.string() +
                         " synth 0.3 sine 440 2>/dev/null")
                            .c_str()),
            0);
  // Each connection waits for one message after the setup before it answers, so the file input has
  // to be streaming on both.
  WebSocketServer server({opened()
                              .receive(1)
                              .send_text(server_message("answer_before_go_away"))
                              .send_text(server_message("go_away"))
                              .expect_disconnect(),
                          opened()
                              .receive(1)
                              .send_text(server_message("answer_after_reconnect"))
                              .expect_disconnect()});
  Harness h;
  // The second connection ends the conversation once both answers and the turn's end are in.
  h.input->connections = {nothing(), end_after(3)};
  auto file_in = std::make_shared<rs::input_streamer::FileInputStreamer>(wav.string(), 0.0);
  auto file_out =
      std::make_shared<rs::output_streamer::FileOutputStreamer>(std::nullopt, dir / "out");
  rs::GoogleRealtimeSession session(h.options(server));
  std::exception_ptr error = qorv_testing::run_for(
      [&]() -> Task<void> {
        // The file streamers are what is tested; the scripted input is there to end the
        // conversation and the recorder to count.
        rs::InputStreamers inputs{file_in, h.input};
        rs::OutputStreamers outputs{file_out, h.recorder};
        co_await session.start(std::move(inputs), std::move(outputs));
      },
      std::chrono::seconds(60));
  EXPECT_EQ(error, nullptr) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  std::ifstream in(dir / "out" / "output.wav", std::ios::binary);
  // The inner parentheses keep the compiler from reading the line as a function declaration.
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 44-byte WAV header and 480 bytes of audio from each connection.
  ASSERT_EQ(saved.size(), 44u + 960u);
  // The bytes are 1 in the first answer and 2 in the second, so this checks their order as well as
  // that neither is lost.
  EXPECT_EQ(saved.substr(44), std::string(480, '\x01') + std::string(480, '\x02'));
  EXPECT_EQ(h.recorder->initialized, 1);
  EXPECT_EQ(h.recorder->closed, 1);
  EXPECT_EQ(h.input->initialized, 2);
  EXPECT_EQ(received(server, 1, 1), received(server, 0, 1)) << "the file from its beginning again";
  std::filesystem::remove_all(dir);
}

// Output streamers left open by a go-away are closed when no connection follows: here the
// next connect is refused.
TEST(GoogleRealtimeSessionWire, OutputsLeftOpenForAReconnectCloseWhenNoneFollows) {
  WebSocketServer server({opened()
                              .send_text(server_message("said_hello"))
                              .send_text(server_message("go_away"))
                              .expect_close(1000),
                          WebSocketScript().reject(403, "{}")});
  Harness h;
  h.input->connections = {nothing(), nothing()};
  rs::GoogleRealtimeSession session(h.options(server));
  // The refused second connect ends start with an error, and the outputs still have to be closed
  // on that way out.
  EXPECT_NE(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(h.recorder->initialized, 1);
  EXPECT_EQ(h.recorder->closed, 1);
  // The second connection did not get as far as the inputs, so their one close belongs to the
  // first.
  EXPECT_EQ(h.input->closed, 1);
}

// A message that offers a handle and announces the close stores the handle first, so the next
// connection resumes with it; a go-away that does not say when still asks for a new one.
TEST(GoogleRealtimeSessionWire, GoAwayInTheMessageOfAHandleResumesWithThatHandle) {
  WebSocketServer server(
      {opened()
           .send_text(server_message("said_hello"))
           .send_text(server_message("resumable"))
           .send_text(server_message("resumable_go_away"))
           .expect_close(1000),
       opened().send_text(server_message("said_hello")).send_text(server_message("go_away_empty")).expect_close(1000),
       opened().send_text(server_message("said_hello")).expect_close(1000)});
  Harness h;
  // Two events from each of three greetings.
  h.input->connections = {nothing(), nothing(), end_after(6)};
  rs::GoogleRealtimeSession session(h.options(server));
  qorv_core::LogCapture capture;
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  EXPECT_EQ(received(server, 0, 0)["setup"]["sessionResumption"], Json::object());
  // handle-1 from the earlier message has been replaced by the handle that came with the go-away.
  // The second connection offers none, so the third resumes with handle-2 again.
  EXPECT_EQ(received(server, 1, 0)["setup"]["sessionResumption"], (Json{{"handle", "handle-2"}}));
  EXPECT_EQ(received(server, 2, 0)["setup"]["sessionResumption"], (Json{{"handle", "handle-2"}}));
  EXPECT_THAT(capture.texts(LOGGER, qorv_core::LogLevel::INFO),
              ::testing::IsSupersetOf({"Connection closing in 5s. Restarting the session...",
                                       "Connection closing in None. Restarting the session..."}));
  // Both go-aways followed content, so no pause was asked for.
  EXPECT_TRUE(h.sleeps.empty());
}

// The caller gives up on a running conversation: start leaves as the cancellation, every
// streamer is closed once, and no second connection is opened.
TEST(GoogleRealtimeSessionWire, OutsideCancellationPropagatesWithoutReconnecting) {
  WebSocketServer server({opened().send_text(server_message("said_hello")).expect_disconnect()});
  Harness h;
  rs::GoogleRealtimeSession session(h.options(server));
  std::exception_ptr outcome;
  bool returned = false;
  std::exception_ptr error = qorv_testing::run_for(
      [&]() -> Task<void> {
        auto body = [&](qorv_core::TaskGroup& tg) -> Task<void> {
          // Takes what it needs as parameters instead of captures: body returns right after the
          // cancel and destroys this closure, while the coroutine still has to unwind and write to
          // its parameters.
          auto conversation = [](Harness& harness, rs::GoogleRealtimeSession& s,
                                 std::exception_ptr& out, bool& normal) -> Task<void> {
            try {
              co_await harness.start(s);
              normal = true;
            } catch (...) {
              // Stored and not thrown on, so the task group ends normally and error below stays
              // null; the cancellation is judged by outcome.
              out = std::current_exception();
            }
          };
          // The loop after this waits for two events, the whole greeting, so the cancellation
          // meets a running conversation and not one that is still connecting.
          auto running = tg.spawn(conversation(h, session, outcome, returned));
          while (h.recorder->events.size() < 2) co_await rs::yield_once();
          running.cancel();
        };
        co_await qorv_core::TaskGroup::run(body);
      },
      std::chrono::seconds(60));
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  EXPECT_FALSE(returned);
  ASSERT_NE(outcome, nullptr);
  EXPECT_TRUE(qorv_core::is_cancellation(outcome)) << qorv_core::error_message(outcome);
  EXPECT_EQ(h.input->closed, 1);
  EXPECT_EQ(h.recorder->closed, 1);
  EXPECT_TRUE(h.sleeps.empty());
}

WebSocketScript empty_go_away() {
  // The go-away comes straight after the setup is confirmed, without content, which is what makes
  // the session pause before the next connection.
  return opened().send_text(server_message("go_away")).expect_close(1000);
}

TEST(GoogleRealtimeSessionWire, GoAwaysBeforeContentBackOffThenGiveUp) {
  WebSocketServer server({empty_go_away(), empty_go_away(), empty_go_away(), empty_go_away(),
                          empty_go_away()});
  Harness h;
  rs::GoogleRealtimeSession session(h.options(server));
  std::exception_ptr error = h.run(session);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  using std::chrono::milliseconds;
  // Five connections have four pauses between them, each twice the one before. After the fifth the
  // session gives up without a further pause.
  EXPECT_THAT(h.sleeps, ElementsAre(milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                    milliseconds(8000)));
  try {
    std::rethrow_exception(error);
  } catch (const qorv_inference::exceptions::APIConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("5 times in a row"));
  } catch (...) {
    FAIL() << qorv_core::error_message(std::current_exception());
  }
  // The input is closed once for each connection.
  EXPECT_EQ(h.input->closed, 5);
}

TEST(GoogleRealtimeSessionWire, ContentBetweenGoAwaysStartsTheBackOffAgain) {
  WebSocketServer server({empty_go_away(), empty_go_away(),
                          opened()
                              .send_text(server_message("turn_complete"))
                              .send_text(server_message("go_away"))
                              .expect_close(1000),
                          empty_go_away(), opened().expect_close(1000)});
  Harness h;
  // The single event is the turn end of the third connection. It is already recorded when the
  // fifth starts, so that one terminates at once.
  h.input->connections = {nothing(), nothing(), nothing(), nothing(), end_after(1)};
  rs::GoogleRealtimeSession session(h.options(server));
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  using std::chrono::milliseconds;
  // One second and two seconds after the first two connections, none after the third because it
  // carried content, then one second again after the fourth.
  EXPECT_THAT(h.sleeps, ElementsAre(milliseconds(1000), milliseconds(2000), milliseconds(1000)));
}

struct EndCase {
  // Becomes part of the test's name, where the framework accepts only letters, digits and
  // underscores.
  const char* name;
  // Appends the steps that break the connection to a script whose setup has already been
  // confirmed.
  std::function<void(WebSocketScript&)> ending;
  std::string error_class;
  // Compared as a part of the error's message, not as the whole.
  std::string message;
};

class GoogleRealtimeSessionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(GoogleRealtimeSessionEnds, TheConversationEndsWithTheErrorAndClosesEveryStreamer) {
  WebSocketScript script = opened();
  GetParam().ending(script);
  WebSocketServer server({script});
  Harness h;
  rs::GoogleRealtimeSession session(h.options(server));
  std::exception_ptr error = h.run(session);
  ASSERT_TRUE(server.wait());
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ExceptionGroup& group) {
    // Errors raised while the connection's tasks run arrive in a group. It holds one entry: tasks
    // stopped because of the failure do not add their cancellation.
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(qorv_core::error_class_name(group.exceptions()[0]), GetParam().error_class);
    EXPECT_THAT(qorv_core::error_message(group.exceptions()[0]), HasSubstr(GetParam().message));
  } catch (...) {
    FAIL() << qorv_core::error_message(std::current_exception());
  }
  EXPECT_EQ(h.input->closed, 1);
  EXPECT_EQ(h.recorder->closed, 1);
}

// Covers bad JSON, wrong shapes at three places of a message, and three ways to lose the
// connection. A close with the normal code 1000 is an error too, since the peer ended a
// conversation that was still running on this side.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleRealtimeSessionEnds,
    ::testing::Values(
        EndCase{"malformed_json", [](WebSocketScript& s) { s.send_text("{\"serverContent\": ").expect_disconnect(); },
                "JSONDecodeError", "Expecting value"},
        EndCase{"wrong_shape", [](WebSocketScript& s) { s.send_text(server_message("wrong_shape")).expect_disconnect(); },
                "TypeError", "`serverContent` must be an object"},
        EndCase{"inline_data_shape",
                [](WebSocketScript& s) { s.send_text(server_message("inline_data_shape")).expect_disconnect(); },
                "TypeError", "`inlineData` must be an object"},
        EndCase{"go_away_shape",
                [](WebSocketScript& s) { s.send_text(server_message("go_away_shape")).expect_disconnect(); },
                "TypeError", "`goAway` must be an object"},
        EndCase{"error_close", [](WebSocketScript& s) { s.close(1011, "Internal error occurred."); },
                "ConnectionClosedError", "1011 Internal error occurred."},
        EndCase{"normal_close", [](WebSocketScript& s) { s.close(1000); }, "ConnectionClosedOK",
                "closed the connection: 1000"},
        EndCase{"dropped", [](WebSocketScript& s) { s.drop(); }, "ConnectionClosedError",
                "Gemini Live connection"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GoogleRealtimeSessionWire, ResumptionEntryInConfigFailsEveryConnectionAttempt) {
  // The peer has no script: the attempt has to fail without one being played.
  WebSocketServer server({});
  Harness h;
  auto o = h.options(server);
  // The session fills in the resumption handle itself, so a configuration that brings its own is
  // refused. The TypeError comes out as itself and not in a group.
  o.config = Json{{"session_resumption", {{"handle", "x"}}}};
  rs::GoogleRealtimeSession session(std::move(o));
  std::exception_ptr error = h.run(session);
  EXPECT_EQ(qorv_core::error_class_name(error), "TypeError");
  EXPECT_THAT(qorv_core::error_message(error), HasSubstr("'session_resumption'"));
}

TEST(GoogleRealtimeSessionWire, VertexConnectsWithAnExchangedTokenAndTheProjectModel) {
  // Atomic because the token server may answer on another thread than the one that reads the
  // count.
  std::atomic<int> exchanges{0};
  qorv_testing::ScriptedHttpServer tokens(
      {{.method = "POST",
        .target = "/token",
        .respond =
            [&](const qorv_testing::ReceivedRequest&) {
              ++exchanges;
              return qorv_testing::ScriptedResponse::json(
                  200, R"({"access_token":"ya29.live","expires_in":3600})");
            }}},
      {.tls = true});
  WebSocketServer server({opened()
                              .send_text(server_message("said_hello"))
                              .send_text(server_message("go_away"))
                              .expect_close(1000),
                          opened().send_text(server_message("said_hello")).expect_close(1000)},
                         {.tls = true});
  Harness h;
  h.input->connections = {nothing(), end_after(4)};
  auto o = h.options(server);
  // The harness sets an API key, but this test has to connect with the service account alone.
  o.api_key.reset();
  o.credentials_info = Json{{"type", "service_account"},
                            {"project_id", "proj-1"},
                            {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
                            {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
                            {"token_uri", tokens.url("/token")}};
  // Differs from the project in the account data, to show that the explicit one ends up in the
  // model path.
  o.project_id = "proj-9";
  o.location = "europe-west4";
  // The token server uses a test certificate, so the exchange needs a client that accepts it.
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  rs::GoogleRealtimeSession session(std::move(o));
  EXPECT_EQ(h.run_on_shared_loop(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  // Both connections must carry the same bearer token and the full model path, and no API key
  // header.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto c = server.connection(i);
    EXPECT_EQ(c.target, std::string(qorv_clients::google_genai::LIVE_VERTEX_PATH));
    EXPECT_EQ(c.header("Authorization"), "Bearer ya29.live");
    EXPECT_EQ(c.header("x-goog-api-key"), "");
    EXPECT_EQ(received(server, i, 0)["setup"]["model"],
              "projects/proj-9/locations/europe-west4/publishers/google/models/gemini-live-test");
  }
  EXPECT_EQ(exchanges.load(), 1);  // the token outlives the first connection
}

TEST(GoogleRealtimeSessionWire, FileToFileConversation) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qorv_gemini_live_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "question.wav";
  ASSERT_EQ(std::system(("/usr/bin/sox -n -r 16000 -c 1 -b 16 -e signed-integer " + wav.string() +
                         " synth 0.3 sine 440 2>/dev/null")
                            .c_str()),
            0);
  WebSocketServer server({opened().receive(1).send_text(server_message("speech")).expect_close(1000)});
  Harness h;
  // The answer has to give three events before the conversation ends; the files are read after
  // start has returned.
  h.input->connections = {end_after(3)};
  auto file_in = std::make_shared<rs::input_streamer::FileInputStreamer>(wav.string(), 0.0);
  auto file_out = std::make_shared<rs::output_streamer::FileOutputStreamer>(std::nullopt, dir / "out");
  rs::GoogleRealtimeSession session(h.options(server));
  std::exception_ptr error = qorv_testing::run_for(
      [&]() -> Task<void> {
        rs::InputStreamers inputs{file_in, h.input};
        rs::OutputStreamers outputs{file_out, h.recorder};
        co_await session.start(std::move(inputs), std::move(outputs));
      },
      std::chrono::seconds(60));
  EXPECT_EQ(error, nullptr) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  // Index 1 follows the setup and is the first piece of the question.
  const Json first_audio = received(server, 0, 1);
  EXPECT_EQ(first_audio["realtimeInput"]["audio"]["mimeType"], "audio/pcm");
  EXPECT_FALSE(first_audio["realtimeInput"]["audio"]["data"].get<std::string>().empty());
  std::ifstream text(dir / "out" / "output.txt");
  std::string transcript((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_THAT(transcript, HasSubstr("Hello from the model."));
  ASSERT_TRUE(std::filesystem::exists(dir / "out" / "output.wav"));
  // 44 bytes of WAV header plus the 480 bytes of audio in the answer; lost or doubled audio would
  // change the size.
  EXPECT_EQ(std::filesystem::file_size(dir / "out" / "output.wav"), 44u + 480u);
  std::filesystem::remove_all(dir);
}

}  // namespace google_realtime_session_test

namespace google_realtime_session_test {

// What the official client sends for the same settings (tests/tools/gen_google_live_golden.mjs):
// our setup field by field, and the input and tool messages our wire tests expect.
TEST(GoogleRealtimeSessionOracle, MessagesMatchTheOfficialClient) {
  // Compares fixtures with each other; no session runs. The wire tests compare the session with
  // the same request files, so together they tie its messages to those of the official client.
  const Json golden = qorv_testing::fixture_json("google_live/client_golden.json");
  EXPECT_EQ(golden["target"], std::string(qorv_clients::google_genai::LIVE_GEMINI_PATH));
  const Json& theirs = golden["messages"][0]["setup"];
  const Json ours = qorv_testing::fixture_json("google_live/setup.request.json")["setup"];
  std::vector<std::string> fields;
  for (const auto& [key, value] : theirs.items()) {
    fields.push_back(key);
    ASSERT_TRUE(ours.contains(key)) << key;
    EXPECT_EQ(unordered(ours[key]), unordered(value)) << key;
  }
  // The loop finds fields that we lack or that differ; equal counts rule out extra ones on our
  // side.
  EXPECT_EQ(fields.size(), ours.size());

  const Json inputs = qorv_testing::fixture_json("google_live/realtime_input.request.json");
  EXPECT_EQ(unordered(golden["messages"][1]), unordered(inputs[0]));
  EXPECT_EQ(unordered(golden["messages"][2]), unordered(inputs[1]));
  // Skips inputs[2], the audio with an explicit rate, and goes on with the first image.
  EXPECT_EQ(unordered(golden["messages"][3]), unordered(inputs[3]));
  const Json tools = qorv_testing::fixture_json("google_live/tool_response.request.json");
  // The first response in the client's recording is matched with the second of our pair.
  EXPECT_EQ(unordered(golden["messages"][4]["toolResponse"]["functionResponses"][0]),
            unordered(tools[0]["toolResponse"]["functionResponses"][1]));
}

}  // namespace google_realtime_session_test

namespace google_realtime_session_test {

// Before the connection's tasks exist the error comes out as itself, not in a group, and
// nothing reconnects.
struct ConnectCase {
  const char* name;
  // The complete script, not built on opened(), since the failures lie before the setup is
  // confirmed.
  WebSocketScript script;
  std::string type_name;
  std::string message;
};

class GoogleRealtimeSessionConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(GoogleRealtimeSessionConnect, FailsWithTheProviderError) {
  WebSocketServer server({GetParam().script});
  Harness h;
  rs::GoogleRealtimeSession session(h.options(server));
  std::exception_ptr error = h.run(session);
  ASSERT_TRUE(server.wait());
  try {
    std::rethrow_exception(error);
  } catch (const qorv_clients::ProviderError& e) {
    EXPECT_EQ(e.type_name(), GetParam().type_name);
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  } catch (...) {
    FAIL() << qorv_core::error_message(std::current_exception());
  }
  // Inputs are initialised once the setup has been confirmed, so a failed connect leaves them
  // untouched.
  EXPECT_EQ(h.input->initialized, 0);
}

// In order: the handshake is refused, another message comes where the confirmation is due, and the
// peer closes after reading the setup.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleRealtimeSessionConnect,
    ::testing::Values(
        ConnectCase{"refused", WebSocketScript().reject(403, "denied"),
                    "websockets.exceptions.InvalidStatus", "HTTP 403"},
        ConnectCase{"no_setup_complete",
                    WebSocketScript().receive(1).send_text(server_message("turn_complete")).expect_disconnect(),
                    "google.genai.errors.APIError", "without setupComplete"},
        ConnectCase{"closed_at_setup",
                    WebSocketScript().receive(1).close(1008, "models/gemini-live-test is not found"),
                    "websockets.exceptions.ConnectionClosedError", "1008 models/gemini-live-test is not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection that ends while a tool runs drops the call: the tool is cancelled, and neither
// its completion nor a function response follows, on that connection or the next.
TEST(GoogleRealtimeSessionWire, ToolStillRunningWhenTheConnectionEndsIsDropped) {
  // Opened by the recorder and awaited by the peer, so the go-away is sent only after both calls
  // have been handed on as events.
  auto both_started = std::make_shared<qorv_testing::Gate>();
  WebSocketServer server({opened()
                              .send_text(server_message("tool_call_dropped"))
                              .send_text(server_message("tool_call_pair"))
                              .wait_for(both_started)
                              .send_text(server_message("go_away"))
                              .expect_close(1000),
                          opened().send_text(server_message("turn_complete")).expect_close(1000)});
  Harness h;
  h.recorder->gate = both_started;
  // The dropped batch makes no events, so the first two are the tool calls of the pair.
  h.recorder->gate_after = 2;
  // The two calls' TOOL_CALL activities, then the next connection's turn end.
  h.input->connections = {nothing(), end_after(3)};
  bool cancelled = false;
  // Nothing sets this event, so the tools can end only by being cancelled.
  auto never = std::make_shared<qorv_core::AsyncEvent>();
  auto slow = qorv_core::Tool::from_function(
      "slow_lookup", "Never ends.", Json{{"type", "object"}}, [&, never](Json) -> Task<Json> {
        // Its destructor runs when the cancellation unwinds the coroutine, which is how the test
        // sees that the tool was stopped and not left behind.
        struct Mark {
          bool& flag;
          ~Mark() { flag = true; }
        } mark{cancelled};
        co_await never->wait();
        co_return Json();
      });
  auto fast = qorv_core::Tool::from_function("fast_clock", "Never ends either.", Json{{"type", "object"}},
                                            [never](Json) -> Task<Json> {
                                              co_await never->wait();
                                              co_return Json();
                                            });
  auto o = h.options(server);
  o.tools = std::vector<qorv_core::Tool>{slow, fast};
  rs::GoogleRealtimeSession session(std::move(o));
  EXPECT_EQ(h.run(session), nullptr);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(server.connection(0).received.size(), 1u);  // the setup only
  // The new connection gets a setup and no late function response for the dropped calls.
  EXPECT_EQ(server.connection(1).received.size(), 1u);
  EXPECT_THAT(kinds(h.recorder->events),
              ElementsAre(
                  R"(activity:tool_call{"id":"call-1","name":"slow_lookup","args":{"city":"Oslo"},"data":null})",
                  R"(activity:tool_call{"id":"call-2","name":"fast_clock","args":{},"data":null})",
                  "activity:text_complete"));
}

}  // namespace google_realtime_session_test

namespace google_realtime_session_test {

// The pause after a go-away without content is cancellable: the caller's cancellation leaves
// start as itself and no further connection is opened.
TEST(GoogleRealtimeSessionWire, CancellationDuringTheBackOffPropagates) {
  WebSocketServer server({empty_go_away()});
  Harness h;
  auto o = h.options(server);
  o.reconnect_sleep = nullptr;  // the real pause, which the cancellation cuts short
  rs::GoogleRealtimeSession session(std::move(o));
  std::exception_ptr outcome;
  std::exception_ptr error = qorv_testing::run_for(
      [&]() -> Task<void> {
        auto body = [&](qorv_core::TaskGroup& tg) -> Task<void> {
          auto conversation = [](Harness& harness, rs::GoogleRealtimeSession& s,
                                 std::exception_ptr& out) -> Task<void> {
            try {
              co_await harness.start(s);
            } catch (...) {
              out = std::current_exception();
            }
          };
          auto running = tg.spawn(conversation(h, session, outcome));
          // Once the first connection is over, the session is pausing before the next.
          while (h.input->closed < 1) co_await rs::yield_once();
          running.cancel();
        };
        co_await qorv_core::TaskGroup::run(body);
      },
      std::chrono::seconds(60));
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(server.wait());
  ASSERT_NE(outcome, nullptr);
  EXPECT_TRUE(qorv_core::is_cancellation(outcome)) << qorv_core::error_message(outcome);
  // A second connection would have initialised the input again.
  EXPECT_EQ(h.input->initialized, 1);
}

}  // namespace google_realtime_session_test
