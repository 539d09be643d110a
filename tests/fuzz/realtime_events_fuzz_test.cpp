// The realtime sessions' readers of the server's events, fed mutated recorded conversations
// through a scripted WebSocket peer: whatever a message holds, the conversation never crashes
// and ends as the reader documents. OpenAI: a message that is not a JSON mapping ends it
// with ValueError, any mapping is read or passed over. xAI Voice: a message that is not JSON
// is skipped with a warning, so the conversation ends normally. Gemini Live: one that is not
// JSON ends it with JSONDecodeError, one that is not a mapping with ValueError, a field of
// another kind with the TypeError naming it, audio that is not base64 with the decoder's
// ValueError, and the server's close with ConnectionClosedOK. Pipecat: a frame that does not
// parse is skipped with a warning, a text frame ignored, so the conversation ends normally.
// No libFuzzer entry: the readers live in the realtime component, which the core-only clang
// tree does not build, and are reached through a session's socket only.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/realtime_session/google_realtime_session.hpp"
#include "qorv_inference/realtime_session/openai_realtime_session.hpp"
#include "qorv_inference/realtime_session/pipecat_realtime_session.hpp"
#include "qorv_inference/realtime_session/xai_realtime_session.hpp"
#include "tests/fuzz/stream_mutation.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/gate.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/websocket_server.hpp"

namespace realtime_events_fuzz_test {

namespace rs = qorv_inference::realtime_session;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;

// Values of other kinds put where a message has a field.
const char* const REPLACEMENTS[] = {"null", "1", "\"x\"", "[]", "{}", "true", "-1", "\"\"", "[1]",
                                    "\"AAECAw\"", "1e999"};

// The recorded messages with fields of other kinds (at any depth, or after a colon), printable
// bytes flipped (the frames stay valid UTF-8, so the reader is what refuses them) and
// messages lost or repeated.
std::vector<std::string> mutate(std::vector<std::string> lines, std::mt19937& rng) {
  for (std::string& line : lines) {
    if (rng() % 3 == 0) {
      qorv_core::Json message = qorv_core::json_parse_or_discarded(line);
      if (!message.is_discarded()) {
        stream_mutation::mutate_tree(message, rng);
        line = message.dump();
      }
    }
    for (int k = rng() % 3; k > 0; --k) {
      const std::size_t colon = line.find(':', rng() % line.size());
      if (colon == std::string::npos) continue;
      const std::size_t end = line.find_first_of(",}", colon + 1);
      if (end == std::string::npos) continue;
      line.replace(colon + 1, end - colon - 1, REPLACEMENTS[rng() % std::size(REPLACEMENTS)]);
    }
    if (rng() % 12 == 0) line[rng() % line.size()] = static_cast<char>(0x20 + rng() % 0x5F);
  }
  if (rng() % 4 == 0) {
    const std::size_t at = rng() % lines.size();
    if (rng() % 2 == 0) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), lines[at]);
    }
  }
  // A message that is not a mapping at all, now and then.
  if (rng() % 6 == 0) lines.insert(lines.begin() + rng() % (lines.size() + 1), REPLACEMENTS[rng() % 9]);
  return lines;
}

bool is_mapping(const std::string& line) {
  return qorv_core::json_parse_or_discarded(line).is_object();
}

// The server takes the session's first message, sends the lines, then closes; after a line
// that is not a JSON mapping it only waits for the client to go, when `not_mapping_ends`
// says so.
WebSocketScript lines_script(const std::vector<std::string>& lines, bool not_mapping_ends) {
  WebSocketScript script;
  script.receive(1);
  for (const std::string& line : lines) {
    script.send_text(line);
    if (not_mapping_ends && !is_mapping(line)) return std::move(script.expect_disconnect());
  }
  return std::move(script.close(1000));
}

TEST(OpenAIRealtimeEventsFuzz, MutatedConversationsNeverCrashAndANonMappingEndsWithValueError) {
  const auto make = [](const WebSocketServer& server) {
    rs::OpenAIRealtimeSessionOptions o{.model_name = "gpt-realtime-2",
                                       .api_key = qorv_core::Secret("sk-test")};
    o.base_url = server.url("/v1");
    return std::make_unique<rs::OpenAIRealtimeSession>(o);
  };
  const std::vector<std::string> recorded =
      realtime_wire::fixture_lines("openai_realtime/conversation.chunks.txt");
  std::mt19937 rng(20261227);
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> lines = round == 0 ? recorded : mutate(recorded, rng);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    bool all_mappings = true;
    for (const std::string& l : lines) all_mappings = all_mappings && is_mapping(l);
    const realtime_wire::Ending end =
        realtime_wire::end_by_server(lines_script(lines, /*not_mapping_ends=*/true), make);
    EXPECT_TRUE(end.served);
    EXPECT_TRUE(end.streamers_closed);
    if (all_mappings) {
      EXPECT_FALSE(end.error) << qorv_core::error_class_name(realtime_wire::sole_error(end.error)) << ": " << realtime_wire::first_error_text(end.error);
      EXPECT_TRUE(end.success_logged);
    } else {
      ASSERT_TRUE(end.error);
      EXPECT_THROW(std::rethrow_exception(realtime_wire::sole_error(end.error)),
                   qorv_core::ValueError);
      EXPECT_FALSE(end.success_logged);
    }
    if (HasFailure()) {
      for (const std::string& l : lines) ADD_FAILURE() << "message: " << l;
      return;
    }
  }
}

TEST(XaiRealtimeEventsFuzz, MutatedConversationsNeverCrashAndSkipNonJson) {
  const auto make = [](const WebSocketServer& server) {
    rs::XAIRealtimeSessionOptions o{.model_name = "grok-voice",
                                    .api_key = qorv_core::Secret("xai-test")};
    o.base_url = server.url("/v1/realtime");
    return std::make_unique<rs::XAIRealtimeSession>(o);
  };
  const std::vector<std::string> recorded =
      realtime_wire::fixture_lines("xai_realtime/conversation.chunks.txt");
  std::mt19937 rng(20261228);
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> lines = round == 0 ? recorded : mutate(recorded, rng);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const realtime_wire::Ending end =
        realtime_wire::end_by_server(lines_script(lines, /*not_mapping_ends=*/false), make);
    EXPECT_TRUE(end.served);
    EXPECT_TRUE(end.streamers_closed);
    EXPECT_FALSE(end.error) << qorv_core::error_class_name(realtime_wire::sole_error(end.error)) << ": " << realtime_wire::first_error_text(end.error);
    EXPECT_TRUE(end.success_logged);
    if (HasFailure()) {
      for (const std::string& l : lines) ADD_FAILURE() << "message: " << l;
      return;
    }
  }
}

TEST(GoogleLiveMessagesFuzz, MutatedConversationsNeverCrashAndEndAsDocumented) {
  // The answer's messages of the recorded conversation; the set-up reply stays as recorded.
  const qorv_core::Json server = qorv_testing::fixture_json("google_live/server.json");
  std::vector<std::string> recorded;
  for (const char* name : {"content", "transcript_finished_empty", "interrupted_audio",
                           "after_interruption", "turn_complete", "said_hello", "not_resumable"}) {
    recorded.push_back(server.at(name).dump());
  }
  std::mt19937 rng(20261229);
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> lines = round == 0 ? recorded : mutate(recorded, rng);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    WebSocketScript script;
    script.receive(1).send_text(server.at("setup_complete").dump());
    // How the first message that is not a mapping ends the conversation, if a field of
    // another kind before it does not.
    std::string end_kind = "ConnectionClosedOK";
    for (const std::string& line : lines) {
      script.send_text(line);
      const qorv_core::Json message = qorv_core::json_parse_or_discarded(line);
      if (message.is_object()) continue;
      end_kind = message.is_discarded() ? "JSONDecodeError" : "ValueError";
      break;
    }
    if (end_kind == "ConnectionClosedOK") {
      script.close(1000);
    } else {
      script.expect_disconnect();
    }
    WebSocketServer peer({std::move(script)}, {.tls = true});
    rs::GoogleRealtimeSessionOptions o;
    o.model_name = "gemini-live-test";
    o.api_key = qorv_core::Secret("AIza-live-test");
    o.base_url = peer.url("");
    o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
    o.reconnect_sleep = [](std::chrono::milliseconds) -> qorv_core::Task<void> { co_return; };
    rs::GoogleRealtimeSession session(std::move(o));
    auto pusher = std::make_shared<rs::input_streamer::EventInputStreamer>();
    const std::exception_ptr error = realtime_wire::run_session(
        session, {pusher}, {std::make_shared<realtime_wire::RecordingOutput>()});
    EXPECT_TRUE(peer.wait());
    EXPECT_EQ(pusher->input_queue, nullptr) << "the input streamer was not closed";
    ASSERT_TRUE(error);
    const std::exception_ptr inner = realtime_wire::sole_error(error);
    const std::string kind = qorv_core::error_class_name(inner);
    const std::string text = qorv_core::error_message(inner);
    // A field's own error may come first: its kind, or audio that is not base64 (Python's two
    // messages for it).
    const bool field_error =
        (kind == "TypeError" && text.rfind("Gemini Live field `", 0) == 0) ||
        (kind == "ValueError" &&
         (text.rfind("Invalid base64-encoded string", 0) == 0 || text == "Incorrect padding"));
    if (!field_error) {
      EXPECT_EQ(kind, end_kind) << text;
    }
    if (round == 0) {
      EXPECT_EQ(kind, "ConnectionClosedOK") << text;
    }
    if (HasFailure()) {
      for (const std::string& l : lines) ADD_FAILURE() << "message: " << l;
      return;
    }
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(PipecatFramesFuzz, MutatedFramesNeverCrashAndAreSkipped) {
  // The frames the agent's own serializer wrote (text, transcription, message, audio...).
  const qorv_core::Json oracle = qorv_testing::fixture_json("pipecat/frames_oracle.json");
  std::vector<std::string> recorded;
  for (const auto& theirs : oracle.at("theirs")) recorded.push_back(from_hex(theirs.at("hex")));
  ASSERT_FALSE(recorded.empty());
  std::mt19937 rng(20261230);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  // Cheap rounds: no handshake beyond the socket's own.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> frames = recorded;
    if (round > 0) {
      for (std::string& frame : frames) {
        for (int m = rng() % 4; m > 0; --m) {
          const std::size_t at = frame.empty() ? 0 : rng() % frame.size();
          switch (rng() % 5) {
            case 0:
              if (!frame.empty()) frame[at] = byte();
              break;
            case 1:
              frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), byte());
              break;
            case 2:
              frame.resize(at);
              break;
            case 3:
              // A length or a count far out of range.
              frame.insert(at, std::string("\xff\xff\xff\xff\x0f"));
              break;
            case 4:
              frame += recorded[rng() % recorded.size()];
              break;
          }
        }
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    WebSocketScript script;
    for (const std::string& frame : frames) script.send_binary(frame);
    if (round % 5 == 1) script.send_text("{\"type\": \"not a frame\"}");
    script.close(1000);
    const realtime_wire::Ending end = realtime_wire::end_by_server(
        std::move(script), [](const WebSocketServer& server) {
          return std::make_unique<rs::PipecatRealtimeSession>(server.url("/ws"));
        });
    EXPECT_TRUE(end.served);
    EXPECT_TRUE(end.streamers_closed);
    EXPECT_FALSE(end.error) << qorv_core::error_class_name(realtime_wire::sole_error(end.error))
                            << ": " << realtime_wire::first_error_text(end.error);
    EXPECT_TRUE(end.success_logged);
    if (HasFailure()) return;
  }
}

}  // namespace realtime_events_fuzz_test
