/*
 * Runs the OpenAI realtime session against a scripted local WebSocket server and compares what
 * goes over the wire in both directions. The wire tests build options that point at the server,
 * push events through an EventInputStreamer, collect results in a recording output, and afterwards
 * read the messages the server received. The script decides which messages the server awaits and
 * how the connection ends, so a script that counts messages has to match what the pushed events
 * produce. Fixture files and a separately run resampler supply expected values, and the
 * construction test needs no server.
 */
#include "qorv_inference/realtime_session/openai_realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "qorv_core/logging.hpp"
#include "qorv_inference/realtime_session/openai_realtime_orchestrator.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_support/media/resampler.hpp"
#include "qorv_support/websocket/client.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace openai_realtime_session_test {

using namespace qorv_inference::realtime_session;
using namespace realtime_wire;
using input_streamer::EventInputStreamer;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;
using schema::RealtimeActivityType;
using schema::RealtimeBytes;
using ::testing::IsEmpty;

// Points the session at the local server. For wss the self-signed test certificate is given as the
// CA, as no system authority would vouch for it.
OpenAIRealtimeSessionOptions options_for(const WebSocketServer& server, bool tls = false) {
  OpenAIRealtimeSessionOptions o{.model_name = "gpt-realtime-2",
                                 .api_key = qorv_core::Secret("sk-test")};
  o.base_url = server.url("/v1");
  if (tls) o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  return o;
}

// 100 ms of a 440 Hz tone at 16 kHz, as the input streamers send it.
RealtimeBytes tone_chunk(int index) {
  RealtimeBytes out;
  for (int i = 0; i < 1600; ++i) {
    // The index carries the phase on, so chunks 0, 1 and 2 form one unbroken tone: chunk 1 starts
    // at sample 1600, t = 0.1.
    const double t = (index * 1600 + i) / 16000.0;
    const auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * t));
    // Low byte first; going through uint16 keeps the right shift from carrying the sign, so -2 is
    // sent as FE FF.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  }
  return out;
}

// The parameter chooses plain ws (false) or wss (true).
class OpenAIRealtimeWire : public ::testing::TestWithParam<bool> {};

// The first message, a text turn and the server's answer, over ws and wss.
TEST_P(OpenAIRealtimeWire, SessionUpdateThenTextThenResponse) {
  const bool tls = GetParam();
  auto gate = std::make_shared<qorv_testing::Gate>();
  // The counts 1 and 2 match the messages checked below: the session update, then the two that one
  // text input produces. The gate is shared with the output, whose count of 3 matches the events
  // it is to receive.
  WebSocketServer server({fixture_reply({1, 2}, "openai_realtime/conversation.chunks.txt", gate)},
                         {.tls = tls});

  auto o = options_for(server, tls);
  // The configuration leaves out the type, which the session's default has to add.
  o.config = Json{{"instructions", "Answer briefly."}, {"audio", {{"output", {{"voice", "marin"}}}}}};
  OpenAIRealtimeSession session(std::move(o));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = gated_output(gate, 3);
  qorv_core::LogCapture logs;
  auto error = run_session(session, {pusher}, {out}, pusher,
                           {RealtimeEvent::input_text("What is the capital of France?")});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());

  const auto c = server.connection(0);
  // The path is the base URL's /v1 followed by realtime, with the model as a query parameter.
  EXPECT_EQ(c.target, "/v1/realtime?model=gpt-realtime-2");
  EXPECT_EQ(c.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(c.header("OpenAI-Beta"), "") << "the generally available protocol";
  const auto sent = received_json(c);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], qorv_testing::fixture_json("openai_realtime/session_update.request.json"));
  EXPECT_EQ(sent[0]["session"].begin().key(), "type") << "the default's key comes first";
  const Json text = qorv_testing::fixture_json("openai_realtime/text_input.request.json");
  EXPECT_EQ(sent[1], text[0]);
  EXPECT_EQ(sent[2], text[1]);

  // Audio, the transcript and the end of the response; bad audio, empty deltas and other
  // event types give nothing.
  ASSERT_EQ(out->handled.size(), 3u);
  EXPECT_EQ(out->handled[0], RealtimeEvent::output_audio(RealtimeBytes{0, 1, 2, 3}));
  EXPECT_EQ(out->handled[1], RealtimeEvent::output_text("Hi there"));
  EXPECT_EQ(out->handled[2], RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  // Two payloads in the fixture do not decode; each gives one warning and no event, and the
  // conversation goes on.
  EXPECT_EQ(count_logs(logs, "Unable to decode audio payload."), 2u);
  EXPECT_TRUE(logs.contains("Starting 'OpenAIRealtimeSession' with model: 'gpt-realtime-2'."));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  using qorv_core::LogLevel;
  EXPECT_TRUE(logged(logs, LogLevel::WARNING, "Unable to decode audio payload."));
  EXPECT_TRUE(logged(logs, LogLevel::INFO, "Starting 'OpenAIRealtimeSession' with model: 'gpt-realtime-2'."));
  EXPECT_TRUE(logged(logs, LogLevel::INFO, "Conversation ended successfully."));
  EXPECT_EQ(pusher->input_queue, nullptr) << "closed";
}

INSTANTIATE_TEST_SUITE_P(Transport, OpenAIRealtimeWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// 16 kHz input reaches the service as 24 kHz PCM: one append per chunk, each the next piece
// of one resampled stream; empty audio, audio given as text and images send nothing. An
// activity on the input queue carries the text data type, so it goes out as user text.
TEST(OpenAIRealtimeAudio, InputAudioIsResampledOnOneStreamAndAppendedAsBase64) {
  WebSocketScript script;
  // One session update, then five messages: three audio appends and the two that the activity,
  // sent as text, produces. The other three events must send nothing, as an extra message would
  // shift the places checked below.
  script.receive(1).receive(5).close(1000);
  WebSocketServer server({script});
  OpenAIRealtimeSession session(options_for(server));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<RecordingOutput>();
  auto error = run_session(session, {pusher}, {out}, pusher,
                           {RealtimeEvent::input_audio(tone_chunk(0)),
                            RealtimeEvent::input_audio(RealtimeBytes{}),
                            RealtimeEvent::input_audio(std::string("not bytes")),
                            RealtimeEvent::input_image(RealtimeBytes{1, 2, 3}),
                            RealtimeEvent::input_audio(tone_chunk(1)),
                            RealtimeEvent::input_audio(tone_chunk(2)),
                            RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  const auto sent = received_json(server.connection(0));
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4], (Json{{"type", "conversation.item.create"},
                           {"item",
                            {{"type", "message"},
                             {"role", "user"},
                             {"content", Json::array({{{"type", "input_text"}, {"text", "interruption"}}})}}}}));
  EXPECT_EQ(sent[5], (Json{{"type", "response.create"}}));
  // One resampler processes all three chunks in order, because the filter keeps samples from one
  // chunk to the next; a new one for each chunk would give other bytes.
  qorv_support::media::PcmResampler oracle({.input_rate = 16000, .output_rate = 24000});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The session update holds index 0, so append i is found at i + 1.
    const Json& append = sent[static_cast<std::size_t>(i) + 1];
    ASSERT_EQ(append.size(), 2u);
    EXPECT_EQ(append["type"], "input_audio_buffer.append");
    const RealtimeBytes chunk = tone_chunk(i);
    const std::string expected =
        oracle.process(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    EXPECT_EQ(append["audio"], qorv_inference::schema::attachment::detail::b64encode(expected));
    EXPECT_GT(expected.size(), chunk.size()) << "more samples at 24 kHz";
  }
}

// Every 16 kHz sample that comes in goes out at 24 kHz: for each size of input event, once the
// conversation has ended the appends hold round(1.5 x samples in) samples (+-1), and after
// every event no more than one filter block (366 samples at 24 kHz, 15.25 ms) is held back.
// A text after each event marks on the wire where that event's appends end.
TEST(OpenAIRealtimeAudio, EverySampleIsAppendedByTheEndAndNoneWaitsLongerThanOneBlock) {
  constexpr double HOLD_BACK = 366;
  struct Case {
    std::size_t samples;  // per event
    std::size_t events;
  };
  // In the smallest case an event carries 4 samples, or 0.25 ms, far less than a filter block, so
  // an event may pass without an append; in the largest, 1600 samples become 2400 and span several
  // blocks.
  for (const Case c : {Case{4, 300}, Case{150, 40}, Case{1600, 6}}) {
    SCOPED_TRACE(c.samples);
    WebSocketScript script;
    // The number of appends depends on the filter, so the script awaits only the session update
    // and then the client's own disconnect.
    script.receive(1).expect_disconnect();
    WebSocketServer server({script});
    OpenAIRealtimeSession session(options_for(server));
    auto pusher = std::make_shared<EventInputStreamer>();
    std::vector<RealtimeEvent> pushed;
    // Runs on across events so that the tone has no jump at their borders.
    std::size_t at = 0;
    for (std::size_t e = 0; e < c.events; ++e) {
      RealtimeBytes pcm;
      for (std::size_t i = 0; i < c.samples; ++i, ++at) {
        const auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * at / 16000.0));
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
      }
      pushed.push_back(RealtimeEvent::input_audio(std::move(pcm)));
      pushed.push_back(RealtimeEvent::input_text("after " + std::to_string(e + 1)));
    }
    // Ends the conversation, upon which the samples still in the filter have to be sent.
    pushed.push_back(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    auto error =
        run_session(session, {pusher}, {std::make_shared<RecordingOutput>()}, pusher, pushed);
    EXPECT_FALSE(error) << qorv_core::error_message(error);
    ASSERT_TRUE(server.wait());
    EXPECT_THAT(server.failures(), IsEmpty());

    std::size_t appended = 0;  // samples at 24 kHz
    std::size_t marks = 0;
    double worst = 0;
    for (const Json& m : received_json(server.connection(0))) {
      if (m["type"] == "input_audio_buffer.append") {
        // The audio is base64 of 16-bit samples, so half the decoded size is the number of
        // samples.
        appended +=
            qorv_inference::schema::attachment::detail::b64decode(m["audio"].get<std::string>())
                .size() /
            2;
      } else if (m["type"] == "conversation.item.create") {
        ++marks;
        // Input up to this mark, counted at the output rate: with 1600 samples per event, 4800 are
        // due at the second mark. The next line keeps the largest shortfall over all marks.
        const double due = 1.5 * static_cast<double>(c.samples * marks);
        worst = std::max(worst, due - static_cast<double>(appended));
        // More than was due would mean samples that never came in; the 1 allows for rounding.
        EXPECT_LE(static_cast<double>(appended), due + 1) << "after event " << marks;
      }
    }
    EXPECT_EQ(marks, c.events);
    EXPECT_LE(worst, HOLD_BACK) << "held back after an event";
    // Compared after the loop, so the count includes the appends behind the last mark: 40 events
    // of 150 samples must give 9000, within 1.
    const double total = std::round(1.5 * static_cast<double>(c.samples * c.events));
    EXPECT_NEAR(static_cast<double>(appended), total, 1.0)
        << "appended once the conversation ended";
  }
}

// How the server's end of the stream ends the conversation: a close handshake is its normal
// end; a drop or a message that is not JSON ends it with the error, the streamers closed.
TEST(OpenAIRealtimeAudio, RemoteEndsOfTheStream) {
  struct Case {
    const char* name;
    WebSocketScript script;
    std::string error;  // empty: start returns normally
  };
  // Codes 1000 and 1001 both count as a normal end. The JSON text lacks its closing brace, and
  // expect_disconnect then requires the client itself to hang up.
  const std::vector<Case> cases = {
      {"close_frame", WebSocketScript().receive(1).close(1000), ""},
      {"close_frame_going_away", WebSocketScript().receive(1).close(1001, "bye"), ""},
      {"drop_without_close_frame", WebSocketScript().receive(1).drop(), "IO"},
      {"malformed_json",
       WebSocketScript().receive(1).send_text("{\"type\": \"response.done\"").expect_disconnect(),
       "ValueError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending end = end_by_server(c.script, [](const WebSocketServer& server) {
      return std::make_unique<OpenAIRealtimeSession>(options_for(server));
    });
    ASSERT_TRUE(end.served);
    // Checked in all cases, also where start ends with an error.
    EXPECT_TRUE(end.streamers_closed);
    if (c.error.empty()) {
      EXPECT_FALSE(end.error) << qorv_core::error_message(end.error);
      EXPECT_TRUE(end.success_logged);
      continue;
    }
    ASSERT_TRUE(end.error);
    // The single error is taken out of what start threw before its type is checked.
    auto inner = sole_error(end.error);
    if (c.error == "IO") {
      try {
        std::rethrow_exception(inner);
      } catch (const qorv_support::websocket::Error& e) {
        // A drop shows as an error of the WebSocket layer, so both the type and the kind are
        // checked.
        EXPECT_EQ(e.kind(), qorv_support::websocket::ErrorKind::IO) << e.what();
      } catch (...) {
        ADD_FAILURE() << qorv_core::error_message(inner);
      }
    } else {
      EXPECT_THROW(std::rethrow_exception(inner), qorv_core::ValueError);
    }
    EXPECT_FALSE(end.success_logged);
  }
}

// The retry's time-out cancels the conversation from outside: it propagates, the socket is
// closed.
TEST(OpenAIRealtimeAudio, OutsideTimeOutPropagates) {
  // The script sends nothing and no termination is pushed, so the 0.3 second limit is what ends
  // this conversation.
  WebSocketServer server({WebSocketScript().receive(1).expect_disconnect()});
  auto o = options_for(server);
  o.retry_config = qorv_core::RetryConfig::from_timeout(0.3);
  OpenAIRealtimeSession session(std::move(o));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<RecordingOutput>();
  auto error = run_session(session, {pusher}, {out});
  ASSERT_TRUE(error);
  // The caller sees the time-out itself, not the cancellation that carries it out.
  EXPECT_THROW(std::rethrow_exception(error), qorv_core::TimeoutError);
  ASSERT_TRUE(server.wait());
  EXPECT_TRUE(server.connection(0).disconnected);
  EXPECT_EQ(pusher->input_queue, nullptr);
}

TEST(OpenAIRealtimeAudio, ConnectFailureBuildsNoOrchestrator) {
  // A server that refuses the upgrade: no streamer is initialised, no success line.
  WebSocketServer server({WebSocketScript().reject(401, "{\"error\":{\"message\":\"bad key\"}}")});
  OpenAIRealtimeSession session(options_for(server));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<RecordingOutput>();
  qorv_core::LogCapture logs;
  auto error = run_session(session, {pusher}, {out});
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_support::websocket::Error& e) {
    // The refusal arrives as a handshake error with the HTTP status kept, so a caller can tell a
    // rejected key from a lost connection.
    EXPECT_EQ(e.kind(), qorv_support::websocket::ErrorKind::HANDSHAKE);
    EXPECT_EQ(e.http_status, 401);
  }
  // The streamer's start line stands for its initialisation, which a failed upgrade must not
  // reach.
  EXPECT_FALSE(logs.contains("Starting 'EventInputStreamer'. Awaiting pushed input events."));
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
}

TEST(OpenAIRealtimeConstruction, KeyAndConfiguration) {
  struct Case {
    const char* name;
    std::optional<qorv_core::Secret> key;
    const char* env;
    std::optional<Json> config;
    std::string expected_key;  // empty: ValueError
    Json expected_config;
  };
  // An empty key falls back to the environment, and an empty variable counts as missing. The given
  // configuration is laid over {"type": "realtime"}: its own type replaces the default's value but
  // keeps that key's first place, and nested values are kept whole.
  const std::vector<Case> cases = {
      {"no_config", qorv_core::Secret("sk-given"), "sk-env", std::nullopt, "sk-given",
       Json{{"type", "realtime"}}},
      {"empty_config", qorv_core::Secret("sk-given"), nullptr, Json::object(), "sk-given",
       Json{{"type", "realtime"}}},
      {"empty_key_uses_env", qorv_core::Secret(""), "sk-env", std::nullopt, "sk-env",
       Json{{"type", "realtime"}}},
      {"type_replaced_nested_kept",
       std::nullopt,
       "sk-env",
       Json{{"instructions", "Be kind."}, {"type", "transcription"}, {"audio", {{"input", {{"a", 1}}}}}},
       "sk-env",
       Json{{"type", "transcription"}, {"instructions", "Be kind."}, {"audio", {{"input", {{"a", 1}}}}}}},
      {"no_key", std::nullopt, nullptr, std::nullopt, "", Json()},
      {"empty_env", std::nullopt, "", std::nullopt, "", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_testing::ScopedEnv env("OPENAI_API_KEY", c.env);
    qorv_core::LogCapture logs;
    OpenAIRealtimeSessionOptions o{.model_name = "gpt-realtime-2", .api_key = c.key, .config = c.config};
    if (c.expected_key.empty()) {
      try {
        OpenAIRealtimeSession s(std::move(o));
        ADD_FAILURE() << "constructed";
      } catch (const qorv_core::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "If `api_key` is not provided, the `OPENAI_API_KEY` environment variable "
                     "must be set.");
      }
    } else {
      OpenAIRealtimeSession s(std::move(o));
      EXPECT_EQ(s.api_key.reveal(), c.expected_key);
      // The texts are compared because they show the order of the keys, which an equality of
      // values might not.
      EXPECT_EQ(s.config.dump(), c.expected_config.dump()) << "order kept";
      qorv_testing::ScopedEnv changed("OPENAI_API_KEY", "sk-later");
      EXPECT_EQ(s.api_key.reveal(), c.expected_key) << "read once, at construction";
    }
    // Checked for both outcomes, so the notice has to be logged before the key check can throw.
    EXPECT_TRUE(logs.contains(beta_notice("OpenAIRealtimeSession")));
    EXPECT_TRUE(logged(logs, qorv_core::LogLevel::INFO, beta_notice("OpenAIRealtimeSession")));
  }
}

// A whole conversation: a WAV file in, the answer's audio and transcript in files.
TEST(OpenAIRealtimeConversation, FileInToFileOut) {
  FileConversation run;
  // An ASSERT inside the helper returns only from the helper; this wrapper stops the test as well,
  // so run is not read half filled.
  ASSERT_NO_FATAL_FAILURE(file_conversation(
      "openai_realtime/conversation.chunks.txt", 3,
      [](const WebSocketServer& server) {
        return std::make_unique<OpenAIRealtimeSession>(options_for(server));
      },
      run));
  EXPECT_EQ(run.sent[0]["type"], "session.update");
  EXPECT_EQ(run.sent[1]["type"], "input_audio_buffer.append");
  EXPECT_EQ(run.text, "Hi there\n\n") << "the text-complete activity ends the turn";
  // A WAV header of 44 bytes, then the 4 decoded bytes of the answer, which are two samples.
  EXPECT_EQ(run.audio.size(), 44u + 4u);
}

}  // namespace openai_realtime_session_test

namespace openai_realtime_session_test {

// Our first messages against what the official client sends for the same settings (golden
// data from tests/tools/gen_openai_realtime_golden.mjs): the upgrade, the session update, a
// text with its response request, and an audio append (whose audio is ours: resampled).
TEST(OpenAIRealtimeOracle, FirstMessagesMatchTheOfficialClient) {
  const Json golden = qorv_testing::fixture_json("openai_realtime/official_client_first_messages.json");
  WebSocketScript script;
  // Session update, the two messages of the text, one audio append, and then a normal close.
  script.receive(1).receive(2).receive(1).close(1000);
  WebSocketServer server({script}, {.tls = true});
  auto o = options_for(server, true);
  // The golden session's settings are used without their type, so the first comparison also shows
  // that the session adds it.
  o.config = golden["messages"][0]["session"];
  o.config->erase("type");
  OpenAIRealtimeSession session(std::move(o));
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<RecordingOutput>();
  const std::string text = golden["messages"][1]["item"]["content"][0]["text"];
  auto error = run_session(session, {pusher}, {out}, pusher,
                           {RealtimeEvent::input_text(text), RealtimeEvent::input_audio(tone_chunk(0))});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  const auto c = server.connection(0);
  EXPECT_EQ(c.target, golden["target"]);
  EXPECT_EQ(c.header("authorization"), golden["headers"]["authorization"]);
  // The official client sends no such header, recorded as null; on our side an absent header reads
  // as an empty string.
  EXPECT_TRUE(golden["headers"]["openai-beta"].is_null());
  EXPECT_EQ(c.header("openai-beta"), "");
  EXPECT_EQ(c.header("sec-websocket-protocol"), "");
  const auto sent = received_json(c);
  ASSERT_EQ(sent.size(), golden["messages"].size());
  // Three messages must match in full. The append is compared only by its size, its type and its
  // audio being a string, since the audio itself differs.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i], golden["messages"][i]) << i;
  const Json& append = golden["messages"][3];
  ASSERT_EQ(sent[3].size(), append.size());
  EXPECT_EQ(sent[3]["type"], append["type"]);
  EXPECT_TRUE(sent[3]["audio"].is_string());
}

}  // namespace openai_realtime_session_test
