/*
 * Runs a Pipecat session against a scripted WebSocket server, or a Python agent, and checks both
 * directions: what audio goes out on the wire and which events the agent's frames become. A test
 * gives the server one script per connection, points the session at its URL, and runs it with a
 * ScriptInput that feeds the input queue and a Recorder that keeps what comes out. Many scripts
 * wait for one audio message before the agent answers and for a second before it closes; the input
 * holds that second message back until the recorder has seen enough events. Results are read only
 * after the conversation has returned, and what the server received only after its wait.
 */
#include "qorv_inference/realtime_session/pipecat_realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"
#include "qorv_inference/realtime_session/protocol/frames.pb.h"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_process.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/websocket_server.hpp"

namespace pipecat_realtime_session_test {

namespace rs = qorv_inference::realtime_session;
using qorv_core::Task;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeBytes;
using rs::schema::RealtimeEvent;
using rs::schema::RealtimeEventType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using realtime_wire::converse;

// Puts its events, waits until the recorder holds `wait_for` events, then puts `after`.
class ScriptInput : public rs::input_streamer::BaseInputStreamer {
 public:
  std::vector<RealtimeEvent> events;
  // Polled by stream_input between the two batches. The default is true at once, so `after`
  // follows `events` without a pause.
  std::function<bool()> ready = [] { return true; };
  std::vector<RealtimeEvent> after;
  // When not empty, initialize throws this text before the base class has stored the state and
  // queue, so the streamer counts as one that could not start.
  std::string init_error;
  Task<void> initialize(std::shared_ptr<rs::schema::RealtimeState> s,
                        std::shared_ptr<rs::schema::RealtimeEventQueue> q) override {
    if (!init_error.empty()) throw qorv_core::RuntimeError(init_error);
    co_await BaseInputStreamer::initialize(std::move(s), std::move(q));
  }
  // Returns once `after` is queued. While `ready` is false, each yield gives the session and the
  // recorder a turn; without it the loop would keep the thread and the condition could not come
  // true. If `ready` stays false, the loop runs until the session stops it.
  Task<void> stream_input() override {
    for (auto& e : events) input_queue->put_nowait(e);
    while (!ready()) co_await rs::yield_once();
    for (auto& e : after) input_queue->put_nowait(e);
  }
  std::string_view _class_name() const override { return "ScriptInput"; }
};

// Keeps a copy of each event in the order it was handled. The tests compare `handled` at the end,
// and the `ready` conditions of ScriptInput read it while the conversation is still running.
class Recorder : public rs::output_streamer::BaseOutputStreamer {
 public:
  std::vector<RealtimeEvent> handled;
  // When not empty, close throws this text after it has done its work.
  std::string close_error;
  int closes = 0;
  // Holds the first audio event until the interruption flag is set.
  bool hold_first_audio = false;
  Task<void> handle(const RealtimeEvent& event) override {
    // Recorded before the hold below, so a held audio event already counts as handled.
    handled.push_back(event);
    if (hold_first_audio && event.data_type == rs::schema::RealtimeDataType::AUDIO) {
      // Cleared before waiting, so only one audio event is held and later ones pass straight
      // through.
      hold_first_audio = false;
      // The loop suspends on each pass, and the member may be reset by then; its own copy keeps
      // the state usable until the wait is over.
      auto held = state;
      for (;;) {
        const bool interrupted = co_await held->get_interruption();
        if (interrupted) break;
        co_await rs::yield_once();
      }
    }
  }
  Task<void> close() override {
    // Counted first, and the base close runs before the throw, so a close that fails is still
    // counted and still releases what the base holds.
    ++closes;
    co_await BaseOutputStreamer::close();
    if (!close_error.empty()) throw qorv_core::RuntimeError(close_error);
  }
  std::string_view _class_name() const override { return "Recorder"; }
};

// `fill` chooses the kind of frame by touching one of its members. A `fill` that does nothing
// gives an empty message with no kind set, which the mapping cases use for the unsupported frame.
std::string frame_bytes(const std::function<void(pipecat::Frame&)>& fill) {
  pipecat::Frame frame;
  fill(frame);
  return frame.SerializeAsString();
}

// The audio is taken as raw bytes, so `pcm` may hold zeros and its length is twice the number of
// 16-bit samples. A rate and channel count of 0 stand for a frame that leaves its format unset.
std::string audio_frame(const std::string& pcm, std::uint32_t rate, std::uint32_t channels) {
  return frame_bytes([&](pipecat::Frame& f) {
    f.mutable_audio()->set_audio(pcm);
    f.mutable_audio()->set_sample_rate(rate);
    f.mutable_audio()->set_num_channels(channels);
  });
}

// The first number is a count of bytes, not samples: audio_in(4) is two 16-bit samples, each byte
// equal to `value`.
RealtimeEvent audio_in(std::size_t bytes, std::uint8_t value = 1) {
  return RealtimeEvent::input_audio(RealtimeBytes(bytes, value));
}

TEST(PipecatRealtimeSession, AudioGoesOutAsOneFrameOfTheDocumentedBytes) {
  WebSocketServer server({WebSocketScript().expect_binary().close(1000)});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto in = std::make_shared<ScriptInput>();
  in->events = {audio_in(3200, 0x80)};
  auto out = std::make_shared<Recorder>();
  qorv_core::LogCapture logs;
  EXPECT_FALSE(converse(session, in, out));
  ASSERT_TRUE(server.wait());
  const auto received = server.connection(0).received;
  ASSERT_EQ(received.size(), 1u);
  const std::string& wire = received[0].data;
  EXPECT_FALSE(received[0].text);
  // Six bytes before the audio and five after it, both checked below, around 3,200 bytes of audio:
  // 6 + 3,200 + 5 = 3,211.
  EXPECT_EQ(wire.size(), 3211u);
  EXPECT_EQ(wire.substr(0, 6), std::string("\x12\x88\x19\x1a\x80\x19"));
  EXPECT_EQ(wire.substr(wire.size() - 5), std::string("\x20\x80\x7d\x28\x01"));
  // The agent's close ended the conversation: the termination, then the success line.
  EXPECT_TRUE(logs.contains("Starting 'PipecatRealtimeSession'."));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  // The session closes each streamer once, also when it was the agent who ended the conversation.
  EXPECT_EQ(out->closes, 1);
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned: as a signed char, 0x80 would be negative and index
  // before the table. The high half comes first, so 0x1a gives digits[1] and digits[10], "1a".
  for (unsigned char c : bytes) out.append({digits[c >> 4], digits[c & 15]});
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Writing the test as i + 1 < size keeps an empty string from wrapping around below zero. A
  // digit left over at the end is dropped: "1a8" yields the single byte 0x1a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The agent client's own frame types (tests/tools/gen_realtime_agent_golden.mjs) read our
// audio frame as we meant it, and we read the frames they write field for field.
TEST(PipecatRealtimeSession, FramesReadTheSameAsTheOracleReadsThem) {
  WebSocketServer server({WebSocketScript().expect_binary().close(1000)});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto in = std::make_shared<ScriptInput>();
  in->events = {audio_in(3200, 0x80)};
  auto out = std::make_shared<Recorder>();
  EXPECT_FALSE(converse(session, in, out));
  ASSERT_TRUE(server.wait());
  ASSERT_EQ(server.connection(0).received.size(), 1u);
  const std::string ours = server.connection(0).received[0].data;
  // With the variable set to a path, our frame is written there before the fixture is opened, so
  // the dump is made even if the fixture is missing or no longer matches.
  if (const char* dump = std::getenv("QORV_ORACLE_DUMP")) {
    std::ofstream(dump) << nlohmann::json{{"audio_frame_hex", to_hex(ours)}}.dump();
  }
  std::ifstream file(qorv_testing::fixtures_dir() + "/pipecat/frames_oracle.json");
  ASSERT_TRUE(file) << "tests/fixtures/pipecat/frames_oracle.json";
  const auto golden = nlohmann::json::parse(file);
  // The oracle decoded exactly these bytes.
  EXPECT_EQ(golden["ours"]["hex"], to_hex(ours));
  EXPECT_EQ(golden["ours"]["kind"], "audio");
  // The first byte, 128, is the 0x80 the audio was filled with. The id is compared as a string
  // because that is how the fixture stores ids, and the same holds for the frames below.
  EXPECT_EQ(golden["ours"]["decoded"],
            nlohmann::json::parse(R"({"id":"0","name":"","audio_length":3200,"first_byte":128,
                                      "sampleRate":16000,"numChannels":1,"pts":null})"));
  for (const auto& theirs : golden["theirs"]) {
    SCOPED_TRACE(theirs["kind"].get<std::string>());
    pipecat::Frame frame;
    ASSERT_TRUE(frame.ParseFromString(from_hex(theirs["hex"])));
    const auto& want = theirs["fields"];
    const std::string kind = theirs["kind"];
    // An empty text must still be recognised as a text frame: the kind is set even though the
    // string inside has no characters, so frame_case is checked before any field.
    if (kind == "text" || kind == "empty_text") {
      ASSERT_EQ(frame.frame_case(), pipecat::Frame::kText);
      EXPECT_EQ(std::to_string(frame.text().id()), want["id"]);
      EXPECT_EQ(frame.text().name(), want["name"]);
      EXPECT_EQ(frame.text().text(), want["text"]);
    } else if (kind == "transcription") {
      ASSERT_EQ(frame.frame_case(), pipecat::Frame::kTranscription);
      EXPECT_EQ(std::to_string(frame.transcription().id()), want["id"]);
      EXPECT_EQ(frame.transcription().name(), want["name"]);
      EXPECT_EQ(frame.transcription().text(), want["text"]);
      EXPECT_EQ(frame.transcription().user_id(), want["userId"]);
      EXPECT_EQ(frame.transcription().timestamp(), want["timestamp"]);
    } else if (kind == "message") {
      ASSERT_EQ(frame.frame_case(), pipecat::Frame::kMessage);
      EXPECT_EQ(frame.message().data(), want["data"]);
    } else {
      ASSERT_EQ(frame.frame_case(), pipecat::Frame::kAudio);
      EXPECT_EQ(std::to_string(frame.audio().id()), want["id"]);
      EXPECT_EQ(frame.audio().name(), want["name"]);
      // The fixture gives only the length of the audio, so its content is not compared here.
      EXPECT_EQ(frame.audio().audio().size(), want["audio_length"].get<std::size_t>());
      EXPECT_EQ(frame.audio().sample_rate(), want["sampleRate"].get<std::uint32_t>());
      EXPECT_EQ(frame.audio().num_channels(), want["numChannels"].get<std::uint32_t>());
    }
  }
}

TEST(PipecatRealtimeSession, InputThatIsNotAudioIsRefusedWithItsWarning) {
  // The script closes after one binary message, and that has to be the audio at the end of the
  // list. If one of the refused events were sent as binary, the server would take it for that
  // message.
  WebSocketServer server({WebSocketScript().expect_binary().close(1000)});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto in = std::make_shared<ScriptInput>();
  in->events = {RealtimeEvent::input_text("hi"), RealtimeEvent::input_image(RealtimeBytes(4, 1)),
                RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
                RealtimeEvent::input_audio(RealtimeBytes{}), audio_in(4)};
  auto out = std::make_shared<Recorder>();
  qorv_core::LogCapture logs;
  EXPECT_FALSE(converse(session, in, out));
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(server.connection(0).received.size(), 1u);  // the empty audio sent nothing
  // Texts of one logger at one level, in order, so an additional warning would fail the match as
  // well as a missing one.
  const auto warnings = logs.texts("qorv_inference.realtime_session.realtime_session",
                                   qorv_core::LogLevel::WARNING);
  // The third warning comes from the interruption activity, which draws the same words as text
  // input. The empty audio draws none.
  EXPECT_THAT(warnings,
              ElementsAre("Text input is currently not supported in Pipecat realtime session.",
                          "Image input is currently not supported in Pipecat realtime session.",
                          "Text input is currently not supported in Pipecat realtime session."));
}

TEST(PipecatRealtimeSession, TerminationFromAnInputEndsItAndLaterEventsAreNeverSent) {
  // The server neither closes nor answers, so the end has to come from the client: after two
  // messages the script only waits for the disconnect.
  WebSocketServer server({WebSocketScript().expect_binary().expect_binary().expect_disconnect()});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto in = std::make_shared<ScriptInput>();
  // All four events are queued in one go, so the 8-byte audio is already waiting behind the
  // termination when that is read. It must be left there, which the count of two messages shows.
  in->events = {audio_in(4), audio_in(6), RealtimeEvent::activity(RealtimeActivityType::TERMINATION),
                audio_in(8)};
  auto out = std::make_shared<Recorder>();
  EXPECT_FALSE(converse(session, in, out));
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  EXPECT_EQ(server.connection(0).received.size(), 2u);
  EXPECT_TRUE(server.connection(0).disconnected);
}

TEST(PipecatRealtimeSession, EachStartOpensItsOwnConnection) {
  // One script for each connection, used in the order the connections arrive.
  WebSocketServer server({WebSocketScript().expect_binary().close(1000),
                          WebSocketScript().expect_binary().close(1000)});
  // The same session object runs both rounds, while the streamers are new each time. A session
  // that kept its old, closed connection would fail in round two.
  rs::PipecatRealtimeSession session(server.url("/ws"));
  for (std::uint8_t round = 1; round <= 2; ++round) {
    auto in = std::make_shared<ScriptInput>();
    in->events = {audio_in(4, round)};
    auto out = std::make_shared<Recorder>();
    EXPECT_FALSE(converse(session, in, out));
  }
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
}

// What each agent frame becomes, in order, with the warnings it draws.
struct MappingCase {
  std::string name;
  std::vector<std::string> frames;  // binary messages; "TEXT:" prefix sends a text message
  std::vector<RealtimeEvent> expected;
  std::vector<std::pair<qorv_core::LogLevel, std::string>> logs;  // level, text
};

// The first case shows that a transcription becomes input text, being what the user said, while a
// message passes its data on as output text, JSON and all. A text frame with no content still
// makes an event. The second shows that unset rate and channels are treated as the output format.
// In the third, four bad frames only log, and the text after them proves that reading goes on.
std::vector<MappingCase> mapping_cases() {
  // 960 bytes are 480 samples, 20 ms at 24 kHz mono.
  const std::string pcm24(960, '\x05');
  return {
      {"text_transcription_message",
       {frame_bytes([](pipecat::Frame& f) { f.mutable_text()->set_text("Hello"); }),
        frame_bytes([](pipecat::Frame& f) { f.mutable_transcription()->set_text("said"); }),
        frame_bytes([](pipecat::Frame& f) { f.mutable_message()->set_data(R"({"k":1})"); }),
        frame_bytes([](pipecat::Frame& f) { f.mutable_text(); })},
       {RealtimeEvent::output_text("Hello"), RealtimeEvent::input_text("said"),
        RealtimeEvent::output_text(R"({"k":1})"), RealtimeEvent::output_text("")},
       {}},
      {"audio_at_the_output_format_and_unset_format_pass_unchanged",
       {audio_frame(pcm24, 24000, 1), audio_frame(pcm24, 0, 0)},
       {RealtimeEvent::output_audio(RealtimeBytes(pcm24.begin(), pcm24.end())),
        RealtimeEvent::output_audio(RealtimeBytes(pcm24.begin(), pcm24.end()))},
       {}},
      {"bad_frames_are_skipped",
       {"TEXT:hello", std::string("\xff\xff\xff", 3), audio_frame(pcm24, 24000, 3),
        frame_bytes([](pipecat::Frame&) {}),
        frame_bytes([](pipecat::Frame& f) { f.mutable_text()->set_text("still here"); })},
       {RealtimeEvent::output_text("still here")},
       {{qorv_core::LogLevel::WARNING, "Ignoring unexpected text frame from Pipecat agent."},
        {qorv_core::LogLevel::WARNING, "Malformed Pipecat frame: Error parsing message of type 'pipecat.Frame'"},
        {qorv_core::LogLevel::WARNING, "Ignoring Pipecat audio frame with unsupported channel count: 3"},
        {qorv_core::LogLevel::INFO, "Ignoring unsupported Pipecat frame type: None"}}},
  };
}

TEST(PipecatRealtimeSession, AgentFramesBecomeEventsInOrder) {
  for (const auto& c : mapping_cases()) {
    SCOPED_TRACE(c.name);
    WebSocketScript script;
    // The agent speaks only after the first audio has arrived, which shows that the client is
    // connected and sending.
    script.expect_binary();
    for (const auto& f : c.frames) {
      // A match at position 0 makes this a test for the prefix; substr(5) then drops the five
      // characters of "TEXT:" and sends the rest as a text message.
      if (f.rfind("TEXT:", 0) == 0) {
        script.send_text(f.substr(5));
      } else {
        script.send_binary(f);
      }
    }
    // The close waits for a second audio message, which the input sends only after all expected
    // events have been handled.
    script.expect_binary().close(1000);
    WebSocketServer server({script});
    rs::PipecatRealtimeSession session(server.url("/ws"));
    auto in = std::make_shared<ScriptInput>();
    auto out = std::make_shared<Recorder>();
    in->events = {audio_in(2)};
    const std::size_t want = c.expected.size();
    // Uses >= so that one event too many does not leave the loop waiting; the comparison of the
    // whole list below catches it instead.
    in->ready = [out, want] { return out->handled.size() >= want; };
    in->after = {audio_in(2)};
    qorv_core::LogCapture logs;
    EXPECT_FALSE(converse(session, in, out));
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(out->handled, c.expected);
    for (const auto& entry : c.logs) {
      const auto& [level, line] = entry;
      EXPECT_TRUE(logs.contains(line)) << line;
      // The malformed frame's warning carries the parse error's trace after the text.
      const auto at_level = logs.texts("qorv_inference.realtime_session.realtime_session", level);
      // Accepts the exact text or the text followed by a line break, so a line that merely begins
      // with the same words and then goes on does not count.
      EXPECT_TRUE(std::any_of(at_level.begin(), at_level.end(), [&entry](const std::string& t) {
        return t == entry.second || t.rfind(entry.second + "\n", 0) == 0;
      })) << line;
    }
  }
}

TEST(PipecatRealtimeSession, AgentAudioInAnotherFormatIsConvertedTo24kMono) {
  // Stereo at 24 kHz is only mixed down; mono at 16 kHz only resampled (about 3/2 as long
  // over the stream).
  std::string stereo;
  for (int i = 0; i < 2400; ++i) {
    // The sum, 4001, is odd on purpose of the check below: halving it shows whether the mix
    // truncates or rounds up.
    const std::int16_t l = 1000, r = 3001;
    stereo.append(reinterpret_cast<const char*>(&l), 2).append(reinterpret_cast<const char*>(&r), 2);
  }
  // 3,200 samples of two bytes, 0.2 s at 16 kHz.
  const std::string mono16(3200 * 2, '\x01');
  WebSocketScript script;
  script.expect_binary().send_binary(audio_frame(stereo, 24000, 2));
  for (int i = 0; i < 5; ++i) script.send_binary(audio_frame(mono16, 16000, 1));
  // Back at 24 kHz mono: the 16 kHz stream ends, its last block ahead of this frame's audio.
  const std::string mono24(960, '\x05');
  script.send_binary(audio_frame(mono24, 24000, 1));
  script.expect_binary().close(1000);
  WebSocketServer server({script});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto in = std::make_shared<ScriptInput>();
  auto out = std::make_shared<Recorder>();
  in->events = {audio_in(2)};
  // One stereo frame, five at 16 kHz and one at 24 kHz mono make seven.
  in->ready = [out] { return out->handled.size() >= 7; };
  in->after = {audio_in(2)};
  EXPECT_FALSE(converse(session, in, out));
  // One event per frame; nothing was left in a filter when the agent's stream ended.
  ASSERT_EQ(out->handled.size(), 7u);
  const RealtimeBytes mixed = out->handled[0].bytes();
  // 2,400 stereo pairs become 2,400 mono samples of two bytes, half of the 9,600 bytes sent.
  ASSERT_EQ(mixed.size(), 4800u);
  std::int16_t first = 0;
  std::memcpy(&first, mixed.data(), 2);
  EXPECT_EQ(first, 2000);  // (1000 + 3001) / 2, truncated
  std::size_t resampled = 0;
  // Events 1 to 5 belong to the five 16 kHz frames; event 0 was only mixed down and is left out.
  for (std::size_t i = 1; i < 6; ++i) resampled += out->handled[i].bytes().size();
  const RealtimeBytes last = out->handled[6].bytes();
  ASSERT_GE(last.size(), mono24.size());
  // Compared from the end, because the resampler's last block comes first in this event and its
  // length is not fixed here.
  EXPECT_EQ(std::string(last.end() - static_cast<std::ptrdiff_t>(mono24.size()), last.end()),
            mono24);
  // What precedes the frame's own 960 bytes is the rest of the 16 kHz stream, so it counts towards
  // the resampled total. In bytes that total is 48,000, and the tolerance of 2 is a single sample.
  resampled += last.size() - mono24.size();
  // 5 x 3200 samples at 16 kHz make 24,000 at 24 kHz.
  EXPECT_NEAR(static_cast<double>(resampled), 2.0 * 24000, 2.0);
}

// 16-bit samples of a 440 Hz tone at 16 kHz, from sample `from` on.
std::string tone16k(std::size_t samples, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < from + samples; ++i) {
    // The angle uses the absolute index, so a frame that starts at `from` carries the wave on
    // where the previous one stopped, and cut-up audio has no jumps at the joins.
    const auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    out.append(reinterpret_cast<const char*>(&v), 2);
  }
  return out;
}

// Every sample of the agent's 16 kHz audio reaches the output streamers at 24 kHz: for each
// frame size, one event per frame holds back no more than one filter block (366 samples,
// 15.25 ms), and once the agent has ended the stream the events hold round(1.5 x samples in)
// (+-1).
TEST(PipecatRealtimeSession, EveryAgentSampleComesOutByTheEndAndNoneWaitsLongerThanOneBlock) {
  // Counted in output samples at 24 kHz, as are `converted` and `due` below.
  constexpr double HOLD_BACK = 366;
  struct Case {
    std::size_t samples;  // per frame
    std::size_t frames;
  };
  // Frames far smaller than a block, somewhat smaller, and larger. In all they send 1,200, 6,000
  // and 9,600 samples, which must come out as 1,800, 9,000 and 14,400.
  for (const Case c : {Case{4, 300}, Case{150, 40}, Case{1600, 6}}) {
    SCOPED_TRACE(c.samples);
    WebSocketScript script;
    script.expect_binary();
    for (std::size_t f = 0; f < c.frames; ++f) {
      script.send_binary(audio_frame(tone16k(c.samples, f * c.samples), 16000, 1));
    }
    script.close(1000);
    WebSocketServer server({script});
    rs::PipecatRealtimeSession session(server.url("/ws"));
    auto in = std::make_shared<ScriptInput>();
    in->events = {audio_in(2)};
    // The input stays open for the whole run, so it is the agent's close that ends the
    // conversation.
    in->ready = [] { return false; };
    auto out = std::make_shared<Recorder>();
    EXPECT_FALSE(converse(session, in, out));
    ASSERT_TRUE(server.wait());
    // The additional event appears when the stream ends and carries what the filter still held.
    ASSERT_EQ(out->handled.size(), c.frames + 1) << "one event per frame, then the last block";
    std::size_t converted = 0;
    double worst = 0;
    for (std::size_t f = 0; f < c.frames; ++f) {
      converted += out->handled[f].bytes().size() / 2;
      // The output owed after this frame. With 4-sample frames that is 6 after the first and 12
      // after the second, so early events may fall behind by all of it and still be within one
      // block.
      const double due = 1.5 * static_cast<double>(c.samples * (f + 1));
      worst = std::max(worst, due - static_cast<double>(converted));
      // The output must not run ahead of the input either, apart from one sample of rounding.
      EXPECT_LE(static_cast<double>(converted), due + 1) << "after frame " << f + 1;
    }
    EXPECT_LE(worst, HOLD_BACK) << "held back after a frame";
    converted += out->handled[c.frames].bytes().size() / 2;
    const double total = std::round(1.5 * static_cast<double>(c.samples * c.frames));
    EXPECT_NEAR(static_cast<double>(converted), total, 1.0) << "handed on once the stream ended";
  }
}

// A 2 s WAV and its 5 s of trailing silence reach the agent as frames that each carry the
// format and at most 3,200 bytes of audio, so every frame's message fits one WebSocket
// frame: the silence, sent whole, went out as a 160,000-byte message, which the WebSocket
// client splits into 4,096-byte frames, the first with 4,088 bytes of audio and no format.
TEST(PipecatRealtimeSession, AFileReachesTheAgentInFramesThatEachCarryTheFormat) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("pipecat_frames_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pcm = tone16k(32000);
  {
    // The inner block ends the stream's life, so the file is flushed and closed before the
    // streamer opens it.
    std::ofstream wav(dir / "two_seconds.wav", std::ios::binary);
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    wav.write("RIFF", 4);
    // The RIFF size leaves out its own first eight bytes: 36 bytes of remaining header plus 64,000
    // of audio give 64,036.
    u32(36 + static_cast<std::uint32_t>(pcm.size()));
    wav.write("WAVEfmt ", 8);
    // The comma operator runs these from left to right, which is the order of the fields in the
    // file: PCM, one channel, 16,000 samples/s, 32,000 bytes/s, two bytes per sample, 16 bits.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav.write("data", 4);
    u32(static_cast<std::uint32_t>(pcm.size()));
    wav.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
  }
  WebSocketServer server({WebSocketScript().expect_disconnect()});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto file_in =
      std::make_shared<rs::input_streamer::FileInputStreamer>((dir / "two_seconds.wav").string());
  // Ends the conversation once the file streamer has sent everything and closed itself.
  auto quit = std::make_shared<ScriptInput>();
  // The queue pointer is null both before the file streamer starts and after it closes. The flag
  // tells the two apart; without it the conversation could be ended before a single frame was
  // sent.
  bool file_started = false;
  quit->ready = [&] {
    if (file_in->input_queue) file_started = true;
    return file_started && !file_in->input_queue;
  };
  quit->after = {RealtimeEvent::activity(RealtimeActivityType::TERMINATION)};
  // Both inputs feed the same session, so the termination takes its place in the queue behind the
  // file's audio.
  auto error = realtime_wire::run_session(session, {file_in, quit}, {std::make_shared<Recorder>()});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  std::string audio;
  std::size_t frames = 0;
  for (const auto& m : server.connection(0).received) {
    SCOPED_TRACE(frames);
    ++frames;
    pipecat::Frame frame;
    ASSERT_TRUE(frame.ParseFromString(m.data));
    ASSERT_TRUE(frame.has_audio());
    EXPECT_EQ(frame.audio().sample_rate(), 16000u);
    EXPECT_EQ(frame.audio().num_channels(), 1u);
    EXPECT_LE(frame.audio().audio().size(), 3200u);
    EXPECT_LE(m.data.size(), 4096u) << "one WebSocket frame";
    // Joined in order of arrival, so the checks after the loop also show that nothing was lost,
    // repeated or swapped between frames.
    audio += frame.audio().audio();
  }
  // 64,000 bytes from the file and 160,000 of silence: 5 s at 32,000 bytes/s.
  EXPECT_EQ(audio.size(), pcm.size() + 160000u);
  EXPECT_EQ(audio.substr(pcm.size()), std::string(160000, '\0')) << "the silence, whole";
  fs::remove_all(dir);
}

TEST(PipecatRealtimeSession, InterruptionDropsTheAudioQueuedAheadOfIt) {
  const std::string pcm(480, '\x07');
  WebSocketScript script;
  script.expect_binary()
      .send_binary(audio_frame(pcm, 24000, 1))
      .send_binary(audio_frame(pcm, 24000, 1))
      .send_binary(frame_bytes([](pipecat::Frame& f) { f.mutable_interruption(); }))
      .send_binary(frame_bytes([](pipecat::Frame& f) { f.mutable_text()->set_text("after"); }))
      .expect_binary()
      .close(1000);
  WebSocketServer server({script});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto in = std::make_shared<ScriptInput>();
  auto out = std::make_shared<Recorder>();
  // Keeps the recorder busy with the first audio, so that the second is still in the queue when
  // the interruption arrives. Without the hold it could be handled in time and nothing would be
  // dropped.
  out->hold_first_audio = true;
  in->events = {audio_in(2)};
  in->ready = [out] {
    // The text is the last frame sent, so once it is at the back everything before it has been
    // handled or dropped. The check for empty has to come first, since back() needs an element.
    return !out->handled.empty() && out->handled.back() == RealtimeEvent::output_text("after");
  };
  in->after = {audio_in(2)};
  EXPECT_FALSE(converse(session, in, out));
  // The first audio was being handled when the interruption came; the second, queued ahead
  // of the interruption activity, is dropped; the activity and what follows pass.
  ASSERT_EQ(out->handled.size(), 3u);
  EXPECT_EQ(out->handled[0].data_type, rs::schema::RealtimeDataType::AUDIO);
  EXPECT_TRUE(out->handled[1].is_activity(RealtimeActivityType::INTERRUPTION));
  EXPECT_EQ(out->handled[2], RealtimeEvent::output_text("after"));
}

// Ends of the connection that are failures: the conversation ends with the error, without
// the success line, and every streamer is closed.
struct FailureCase {
  std::string name;
  WebSocketScript script;
  std::string message_part;
};

TEST(PipecatRealtimeSession, BrokenConnectionsEndTheConversationWithTheirError) {
  std::vector<FailureCase> cases;
  cases.push_back({"dropped_without_close_frame", WebSocketScript().expect_binary().drop(), ""});
  cases.push_back({"oversized_message",
                   WebSocketScript().expect_binary().send_binary(
                       std::string(rs::PIPECAT_MAX_FRAME_SIZE + 1, '\0')),
                   ""});
  // The server answers the handshake with 403, so this case fails before any audio can be sent.
  cases.push_back({"refused_upgrade", WebSocketScript().reject(403, "no"), ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketServer server({c.script});
    rs::PipecatRealtimeSession session(server.url("/ws"));
    auto in = std::make_shared<ScriptInput>();
    in->events = {audio_in(2)};
    auto out = std::make_shared<Recorder>();
    qorv_core::LogCapture logs;
    auto error = converse(session, in, out);
    ASSERT_TRUE(error);
    // The caller must get the real error, not the cancellation that stops the other tasks.
    EXPECT_FALSE(qorv_core::is_cancellation(error));
    EXPECT_FALSE(logs.contains("Conversation ended successfully."));
    server.wait();
  }
}

TEST(PipecatRealtimeSession, AFailingCloseNeitherHidesTheErrorInFlightNorIsLost) {
  // A streamer that cannot start, and one that cannot close: the start's error goes on.
  {
    WebSocketServer server({WebSocketScript().expect_disconnect()});
    rs::PipecatRealtimeSession session(server.url("/ws"));
    auto in = std::make_shared<ScriptInput>();
    // The start fails in the input, yet the output must still be closed, and its own failure there
    // must not replace this error.
    in->init_error = "no microphone";
    auto out = std::make_shared<Recorder>();
    out->close_error = "speaker stuck";
    qorv_core::LogCapture logs;
    auto error = converse(session, in, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(realtime_wire::first_error_text(error), "no microphone");
    EXPECT_EQ(out->closes, 1);
    // The error in flight goes to the caller, so the log is where the failed close can be seen.
    EXPECT_TRUE(logs.contains("Failed to close a streamer: speaker stuck"));
  }
  // After the agent's normal end, the failing close is the conversation's error.
  {
    WebSocketServer server({WebSocketScript().expect_binary().close(1000)});
    rs::PipecatRealtimeSession session(server.url("/ws"));
    auto in = std::make_shared<ScriptInput>();
    in->events = {audio_in(2)};
    auto out = std::make_shared<Recorder>();
    // Same failing close, but with no earlier error to take precedence, so it is returned instead
    // of only being logged.
    out->close_error = "speaker stuck";
    auto error = converse(session, in, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(realtime_wire::first_error_text(error), "speaker stuck");
  }
}

TEST(PipecatRealtimeSession, ConstructionLogsTheNoticeBeforeTheMissingPackageError) {
  // Makes pydub count as not installed until the end of the scope, whatever the machine has.
  qorv_core::ScopedPackageAvailability missing("pydub", false);
  qorv_core::LogCapture logs;
  try {
    rs::PipecatRealtimeSession session("not a url");
    // Reached only if the constructor did not throw. The odd URL plays no part, as it is not
    // looked at during construction.
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::ImportError& e) {
    // The package made unavailable is pydub, but the message has to name pipecat.
    EXPECT_THAT(e.what(), HasSubstr("pipecat"));
  }
  // The constructor threw, so a notice found here must have been logged before the error.
  EXPECT_TRUE(logs.contains("The 'PipecatRealtimeSession' class is currently in beta"));
  EXPECT_THAT(logs.texts("qorv_inference.realtime_session.realtime_session", qorv_core::LogLevel::INFO),
              ::testing::Contains(realtime_wire::beta_notice("PipecatRealtimeSession")));
}

TEST(PipecatRealtimeSession, AMalformedUrlFailsOnlyWhenStarting) {
  // The constructor keeps the string as it is, without parsing it; the error comes from starting
  // the conversation.
  rs::PipecatRealtimeSession session("http//nowhere");
  EXPECT_EQ(session.websocket_url, "http//nowhere");
  auto in = std::make_shared<ScriptInput>();
  auto out = std::make_shared<Recorder>();
  qorv_core::LogCapture logs;
  auto error = converse(session, in, out);
  ASSERT_TRUE(error);
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
  EXPECT_EQ(out->closes, 0);  // no orchestrator was built
}

// A Python websockets agent that sends one frame of each kind.
TEST(PipecatRealtimeSession, SpeaksWithAPythonWebsocketsAgent) {
  const std::string python = "/usr/bin/python3";
  const std::string peer = qorv_testing::source_dir() + "/tests/tools/pipecat_peer.py";
  // The file check comes first, so the trial import is run only where the interpreter exists. A
  // non-zero exit of that import means the package cannot be loaded.
  if (!std::filesystem::exists(python) ||
      qorv_testing::ScriptedProcess::run({python, "-c", "import websockets"}, std::chrono::seconds(30))
              .second != 0) {
    GTEST_SKIP() << "python3 websockets is not installed";
  }
  qorv_testing::ScriptedProcess agent({python, peer, "--lifetime", "60"});
  auto line = agent.read_line(std::chrono::seconds(30));
  // The agent prints its port once, as "PORT " and the number; substr(5) below takes the number. A
  // line that did not come in time is reported as "no line".
  ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0) << (line ? *line : "no line");
  rs::PipecatRealtimeSession session("ws://127.0.0.1:" + line->substr(5) + "/ws");
  auto in = std::make_shared<ScriptInput>();
  auto out = std::make_shared<Recorder>();
  in->events = {audio_in(3200, 0x80)};
  // Six events, one for each frame checked below; the second audio that follows tells the agent
  // they have all arrived.
  in->ready = [out] { return out->handled.size() >= 6; };
  in->after = {audio_in(2)};
  EXPECT_FALSE(converse(session, in, out));
  ASSERT_EQ(out->handled.size(), 6u);
  EXPECT_EQ(out->handled[0], RealtimeEvent::output_text("agent text"));
  EXPECT_EQ(out->handled[1], RealtimeEvent::output_audio(RealtimeBytes(480, 3)));
  EXPECT_EQ(out->handled[2], RealtimeEvent::input_text("user said"));
  EXPECT_EQ(out->handled[3], RealtimeEvent::output_text("{\"type\":\"hello\"}"));
  EXPECT_TRUE(out->handled[4].is_activity(RealtimeActivityType::INTERRUPTION));
  EXPECT_EQ(out->handled[5], RealtimeEvent::output_text("done"));
  auto report = agent.read_line(std::chrono::seconds(30));
  // The agent decoded our audio frame: 3200 bytes at 16 kHz, one channel.
  EXPECT_EQ(report.value_or(""), "AUDIO 3200 16000 1 3211");
}

TEST(PipecatRealtimeSession, AWholeConversationFromAFileToAFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pipecat_files_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A 0.5 s WAV at 16 kHz to send; the agent answers with 0.2 s of audio and a text.
  {
    // 8,000 samples are 16,000 bytes, the figure used for both sizes in the header below.
    std::vector<std::int16_t> samples(8000, 1200);
    std::ofstream wav(dir / "question.wav", std::ios::binary);
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    wav.write("RIFF", 4);
    u32(36 + 16000);
    wav.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav.write("data", 4);
    u32(16000);
    wav.write(reinterpret_cast<const char*>(samples.data()), 16000);
  }
  WebSocketScript script;
  // The agent answers after the first audio message, whatever is still to come from the file, and
  // then waits for the client to leave.
  script.expect_binary()
      .send_binary(audio_frame(std::string(9600, '\x02'), 24000, 1))
      .send_binary(frame_bytes([](pipecat::Frame& f) { f.mutable_text()->set_text("Hi there"); }))
      .expect_disconnect();
  WebSocketServer server({script});
  rs::PipecatRealtimeSession session(server.url("/ws"));
  auto file_in = std::make_shared<rs::input_streamer::FileInputStreamer>((dir / "question.wav").string(), 0.0);
  auto file_out = std::make_shared<rs::output_streamer::FileOutputStreamer>(std::nullopt, dir / "out");
  // The user ends the conversation once the answer is in.
  auto recorder = std::make_shared<Recorder>();
  auto quit = std::make_shared<ScriptInput>();
  // The audio and the text make two events. The recorder runs beside the file output only to give
  // this signal.
  quit->ready = [recorder] { return recorder->handled.size() >= 2; };
  quit->after = {RealtimeEvent::activity(RealtimeActivityType::TERMINATION)};
  auto error = realtime_wire::run_session(session, {file_in, quit}, {file_out, recorder});
  ASSERT_TRUE(server.wait());
  EXPECT_FALSE(error);
  // The number of messages is left open, because the answer may end the conversation before the
  // whole file has been sent.
  EXPECT_GE(server.connection(0).received.size(), 1u);
  // Read only after the session has returned, when the output streamer has been closed and its
  // files are complete.
  std::ifstream text(dir / "out" / "output.txt");
  std::string transcript((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_THAT(transcript, HasSubstr("Hi there"));
  ASSERT_TRUE(fs::exists(dir / "out" / "output.wav"));
  // A 44-byte WAV header and the agent's 9,600 bytes, unchanged in length because they already
  // came as 24 kHz mono.
  EXPECT_EQ(fs::file_size(dir / "out" / "output.wav"), 44u + 9600u);
  fs::remove_all(dir);
}

}  // namespace pipecat_realtime_session_test
