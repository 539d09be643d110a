/*
 * Runs the LiveKit session and its orchestrator against an in-process room, so no network is
 * needed. A Fixture hands the session a factory that builds TestRoom objects, and these write what
 * the session asks of them into one shared RoomLog. The Driver is both input streamer and remote
 * side: it calls the handlers the room has stored, queues input events, waits for its condition
 * and then queues the termination. The Recorder keeps the events that reach the output. Other
 * tests check the token, the credentials, the noise filter and the sample conversion without a
 * conversation.
 */
#include "qorv_inference/realtime_session/livekit_realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <fstream>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/scripted_run.hpp"

namespace livekit_realtime_session_test {

namespace rs = qorv_inference::realtime_session;
namespace lk = qorv_inference::realtime_session::livekit;
using qorv_core::Task;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeBytes;
using rs::schema::RealtimeEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using realtime_wire::converse;

// Copies the samples in the host's byte order. The empty check is there because data() of an empty
// vector may be null, which memcpy does not allow even for zero bytes.
RealtimeBytes pcm(const std::vector<std::int16_t>& samples) {
  RealtimeBytes out(samples.size() * 2);
  if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// A mono frame whose samples_per_channel follows from the vector, so its duration is samples over
// rate: 480 at 24000 is 20 ms.
lk::AudioFrame agent_frame(std::vector<std::int16_t> samples, int rate) {
  lk::AudioFrame f;
  f.data = pcm(samples);
  f.sample_rate = rate;
  f.num_channels = 1;
  f.samples_per_channel = static_cast<int>(samples.size());
  return f;
}

// A track that plays its frames, yielding between them as a network would.
class ScriptTrack : public lk::Track {
 public:
  ScriptTrack(lk::TrackKind kind, std::vector<lk::AudioFrame> frames, bool fail_at_end = false)
      : kind_(kind), frames_(frames.begin(), frames.end()), fail_at_end_(fail_at_end) {}
  lk::TrackKind kind() const override { return kind_; }
  // Yields before it looks at the queue, so other tasks can run between two frames. After the last
  // frame it reports the end with nullopt, or throws when fail_at_end_ is set, which plays a track
  // that breaks.
  Task<std::optional<lk::AudioFrame>> read_frame() override {
    co_await rs::yield_once();
    if (frames_.empty()) {
      if (fail_at_end_) throw qorv_core::RuntimeError("track broke");
      co_return std::nullopt;
    }
    lk::AudioFrame f = std::move(frames_.front());
    frames_.pop_front();
    co_return f;
  }

 private:
  lk::TrackKind kind_;
  std::deque<lk::AudioFrame> frames_;
  bool fail_at_end_;
};

class ScriptReader : public lk::TextStreamReader {
 public:
  ScriptReader(std::optional<std::map<std::string, std::string>> attributes,
               std::vector<std::string> chunks)
      : chunks_(chunks.begin(), chunks.end()) {
    info.attributes = std::move(attributes);
  }
  // Counts calls to next_chunk, including the one that returns the end, so zero proves that a
  // stream was never read.
  int reads = 0;
  Task<std::optional<std::string>> next_chunk() override {
    ++reads;
    co_await rs::yield_once();
    if (chunks_.empty()) co_return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return c;
  }

 private:
  std::deque<std::string> chunks_;
};

// The in-process room: what the session asks of it goes into one journal.
struct RoomLog {
  // Calls in the order they succeeded, shared by the room and the output streamer, which lets
  // tests check the order of set-up and closing across both.
  std::vector<std::string> lines;
  std::vector<lk::AudioFrame> captured;
  std::vector<std::string> tokens;
  int rooms = 0;
};

class TestRoom : public lk::Room {
 public:
  class Participant : public lk::LocalParticipant {
   public:
    explicit Participant(TestRoom& room) : room_(room) {}
    Task<void> publish_track(std::shared_ptr<lk::LocalAudioTrack> track,
                             lk::TrackPublishOptions options) override {
      co_await rs::yield_once();
      if (room_.fail_publish) throw qorv_core::RuntimeError("publish refused");
      room_.log.lines.push_back(
          "publish " + track->name +
          (options.source == lk::TrackSource::SOURCE_MICROPHONE ? " microphone" : " other"));
      RoomLog* log = &room_.log;
      // The sink holds the log's address and not the room's, so it depends only on the fixture's
      // log staying alive.
      track->source->sink = [log](lk::AudioFrame frame) -> Task<void> {
        log->captured.push_back(std::move(frame));
        co_return;
      };
    }

   private:
    TestRoom& room_;
  };

  // Hands the participant a reference to a room that is still being built, which works because the
  // participant's constructor only stores it. The identity equals the one Fixture::session passes,
  // so room and session agree on who the local user is.
  explicit TestRoom(RoomLog& log) : log(log), participant_(*this) {
    participant_.identity = "me";
    ++log.rooms;
  }
  RoomLog& log;
  bool fail_connect = false;
  bool fail_publish = false;
  TrackSubscribedHandler on_track;
  TextStreamHandler on_text;

  Task<void> connect(std::string url, std::string token) override {
    co_await rs::yield_once();
    // Thrown before anything is logged, so a failed join leaves neither a connect line nor a
    // token.
    if (fail_connect) throw qorv_core::RuntimeError("cannot join");
    log.lines.push_back("connect " + url);
    log.tokens.push_back(token);
  }
  Task<void> disconnect() override {
    co_await rs::yield_once();
    log.lines.push_back("disconnect");
  }
  lk::LocalParticipant& local_participant() override { return participant_; }
  void on(std::string event, TrackSubscribedHandler handler) override {
    log.lines.push_back("on " + event);
    on_track = std::move(handler);
  }
  void register_text_stream_handler(std::string topic, TextStreamHandler handler) override {
    log.lines.push_back("text handler " + topic);
    on_text = std::move(handler);
  }

 private:
  Participant participant_;
};

// Plays the room's side once the conversation runs: tracks and text streams arrive through
// the room's handlers (called, not awaited), then the user ends after `want` events.
class Driver : public rs::input_streamer::BaseInputStreamer {
 public:
  // Runs once at the start of stream_input; the tests rely on the room's handlers being set by
  // then.
  std::function<void()> play = [] {};
  std::vector<RealtimeEvent> events;
  std::function<bool()> done = [] { return true; };
  // When false, the Driver returns without a termination event, and the conversation has to end
  // some other way.
  bool terminate = true;
  std::string init_error;
  Task<void> initialize(std::shared_ptr<rs::schema::RealtimeState> s,
                        std::shared_ptr<rs::schema::RealtimeEventQueue> q) override {
    if (!init_error.empty()) throw qorv_core::RuntimeError(init_error);
    co_await BaseInputStreamer::initialize(std::move(s), std::move(q));
  }
  bool interrupt_first = false;  // someone else sets the state's interruption flag
  // The order matters: the flag is raised first so that everything played afterwards meets it, and
  // the termination is queued last so that it cannot overtake the events or end the conversation
  // before done() holds.
  Task<void> stream_input() override {
    if (interrupt_first) co_await state->set_interruption(true);
    play();
    for (auto& e : events) input_queue->put_nowait(e);
    while (!done()) co_await rs::yield_once();
    if (terminate) input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  }
  std::string_view _class_name() const override { return "Driver"; }
};

class Recorder : public rs::output_streamer::BaseOutputStreamer {
 public:
  std::vector<RealtimeEvent> handled;
  RoomLog* log = nullptr;
  Task<void> handle(const RealtimeEvent& event) override {
    handled.push_back(event);
    co_return;
  }
  Task<void> close() override {
    // Written before the base class closes, into the same journal as the room, so a test can see
    // that the output closes before the room is left.
    if (log) log->lines.push_back("close output");
    co_await BaseOutputStreamer::close();
  }
  std::string_view _class_name() const override { return "Recorder"; }
};

struct Fixture {
  RoomLog log;
  // Keeps each room alive after the session has let go of it; back() is the room of the latest
  // start.
  std::vector<std::shared_ptr<TestRoom>> rooms;
  std::function<void(TestRoom&)> adjust = [](TestRoom&) {};
  // The returned lambda captures this, so the fixture must stay in place and outlive the sessions
  // that use the factory.
  lk::RoomFactory factory() {
    return [this]() {
      auto room = std::make_shared<TestRoom>(log);
      adjust(*room);
      rooms.push_back(room);
      return room;
    };
  }
  std::unique_ptr<rs::LiveKitRealtimeSession> session(std::optional<qorv_core::RetryConfig> retry = std::nullopt) {
    return std::make_unique<rs::LiveKitRealtimeSession>("wss://lk.test", "key",
                                                         qorv_core::Secret("secret-of-test"), "room-1",
                                                         "me", std::move(retry), factory());
  }
};

// Decodes one dot-separated part of a token: 0 is the header, 1 the claims. For "a.b.c" the dots
// at 1 and 3 give "a" and "b", then find returns npos and substr takes the rest, "c". The
// signature is raw bytes and not JSON, so the test below decodes it separately.
qorv_core::Json jwt_part(const std::string& token, int index) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  EXPECT_EQ(parts.size(), 3u);
  return qorv_core::Json::parse(qorv_support::crypto::base64url_decode(parts.at(index)));
}

TEST(LiveKitAccessToken, IsAnHs256TokenWithExactlyTheRoomGrant) {
  Fixture f;
  auto session = f.session();
  const std::string token = session->_generate_token();
  EXPECT_EQ(jwt_part(token, 0), qorv_core::Json::parse(R"({"alg":"HS256"})"));
  const auto claims = jwt_part(token, 1);
  EXPECT_EQ(claims["video"], qorv_core::Json::parse(R"({"roomJoin":true,"room":"room-1"})"));
  EXPECT_EQ(claims["iss"], "key");
  EXPECT_EQ(claims["sub"], "me");
  // 6 hours, that is 21600 seconds, measured between two claims so that the current time does not
  // matter.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["nbf"].get<std::int64_t>(), 6 * 3600);
  EXPECT_EQ(claims.size(), 5u);  // video, iss, sub, nbf, exp and nothing else
  const auto last_dot = token.rfind('.');
  // The signature covers the header and the claims with the dot between them but not the last dot,
  // so the HMAC is recomputed over the text before last_dot.
  EXPECT_EQ(qorv_support::crypto::base64url_decode(token.substr(last_dot + 1)),
            qorv_support::crypto::hmac(qorv_support::crypto::Hash::SHA256, "secret-of-test",
                                       token.substr(0, last_dot)));
}

// The official server SDK's own token for these settings carries the same claims, and its
// verifier accepts ours and reads them back (tests/tools/gen_realtime_agent_golden.mjs).
TEST(LiveKitAccessToken, ClaimsMatchTheOracle) {
  Fixture f;
  auto session = f.session();
  const std::string token = session->_generate_token();
  // With this variable set, the token and its settings are also written to the path it names, for
  // checking outside the test.
  if (const char* dump = std::getenv("QORV_ORACLE_DUMP")) {
    std::ofstream(dump) << qorv_core::Json{{"settings",
                                            {{"api_key", "key"},
                                             {"api_secret", "secret-of-test"},
                                             {"room", "room-1"},
                                             {"identity", "me"}}},
                                           {"token", token}}
                               .dump();
  }
  std::ifstream file(qorv_testing::fixtures_dir() + "/livekit/token_oracle.json");
  ASSERT_TRUE(file) << "tests/fixtures/livekit/token_oracle.json";
  const auto golden = nlohmann::json::parse(file);
  auto claims = nlohmann::json::parse(jwt_part(token, 1).dump());
  // The absolute times change with each run, so only their difference is compared, under the name
  // lifetime.
  claims["lifetime"] = claims["exp"].get<std::int64_t>() - claims["nbf"].get<std::int64_t>();
  claims.erase("exp");
  claims.erase("nbf");
  EXPECT_EQ(claims, golden["theirs_claims"]);
  EXPECT_EQ(claims, golden["ours_verified"]);
  EXPECT_EQ(nlohmann::json::parse(jwt_part(token, 0).dump()), golden["theirs_header"]);
}

struct CredentialCase {
  std::string name;
  std::optional<std::string> key_arg;
  const char* key_env;
  std::optional<std::string> secret_arg;
  const char* secret_env;
  std::string expected;  // "key|secret" or the error
};

TEST(LiveKitRealtimeSession, CredentialsComeFromTheArgumentThenTheEnvironment) {
  const std::string key_error =
      "If `api_key` is not provided, the `LIVEKIT_API_KEY` environment variable must be set.";
  const std::string secret_error =
      "If `api_secret` is not provided, the `LIVEKIT_API_SECRET` environment variable must be set.";
  // An empty string counts as missing, both as an argument and in the environment. The key is
  // checked before the secret, so with neither given the error names the key.
  const std::vector<CredentialCase> cases{
      {"arguments_win", "k", "ek", "s", "es", "k|s"},
      {"empty_argument_takes_the_environment", "", "ek", std::nullopt, "es", "ek|es"},
      {"no_key", std::nullopt, nullptr, "s", nullptr, key_error},
      {"empty_secret_environment", "k", nullptr, std::nullopt, "", secret_error},
      {"both_missing_names_the_key", std::nullopt, nullptr, std::nullopt, nullptr, key_error},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_testing::ScopedEnv key_env("LIVEKIT_API_KEY", c.key_env);
    qorv_testing::ScopedEnv secret_env("LIVEKIT_API_SECRET", c.secret_env);
    std::optional<qorv_core::Secret> secret;
    if (c.secret_arg) secret = qorv_core::Secret(*c.secret_arg);
    try {
      rs::LiveKitRealtimeSession s("wss://x", c.key_arg, secret, std::nullopt, std::nullopt,
                                   std::nullopt, f.factory());
      // In the error cases this line fails the test if the constructor returns, since the expected
      // text is then the message and not a key pair.
      EXPECT_EQ(s.api_key + "|" + s.api_secret.reveal(), c.expected);
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

TEST(LiveKitRealtimeSession, WithoutARoomTransportConstructionFailsBeforeTheCredentials) {
  // With the key unset, a credential check made first would throw ValueError, which the catch
  // below does not take; the ImportError therefore shows that the room transport is checked first.
  qorv_testing::ScopedEnv key_env("LIVEKIT_API_KEY", nullptr);
  qorv_core::LogCapture logs;
  try {
    rs::LiveKitRealtimeSession s("wss://x");
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::ImportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("livekit"));
  }
  EXPECT_TRUE(logs.contains("The 'LiveKitRealtimeSession' class is currently in beta"));
  EXPECT_THAT(logs.texts("qorv_inference.realtime_session.realtime_session", qorv_core::LogLevel::INFO),
              ::testing::Contains(realtime_wire::beta_notice("LiveKitRealtimeSession")));
}

TEST(LiveKitRealtimeSession, TheOptionsRecordSetsWhatThePositionalArgumentsDo) {
  Fixture f;
  rs::LiveKitRealtimeSessionOptions options{
      .url = "wss://lk.test",
      .api_key = "key",
      .api_secret = qorv_core::Secret("secret-of-test"),
      .room_name = "room-1",
      .identity = "me",
      .retry_config = qorv_core::RetryConfig{.max_retries = 2},
      .room_factory = f.factory()};
  rs::LiveKitRealtimeSession session(std::move(options));
  EXPECT_EQ(session.url, "wss://lk.test");
  EXPECT_EQ(session.api_key, "key");
  EXPECT_EQ(session.api_secret.reveal(), "secret-of-test");
  EXPECT_EQ(session.room_name, "room-1");
  EXPECT_EQ(session.identity, "me");
  EXPECT_EQ(session.retry_config.max_retries, 2);
  // The factory given is the one a conversation joins through.
  EXPECT_FALSE(converse(session, std::make_shared<Driver>(), std::make_shared<Recorder>()));
  EXPECT_EQ(f.log.rooms, 1);
  ASSERT_EQ(f.log.tokens.size(), 1u);
  EXPECT_EQ(jwt_part(f.log.tokens[0], 1)["sub"], "me");
  EXPECT_EQ(jwt_part(f.log.tokens[0], 1)["video"]["room"], "room-1");

  // Left out, the settings fall back as the positional ones do: the environment's keys,
  // random names, and the missing-package error without a room transport.
  qorv_testing::ScopedEnv key_env("LIVEKIT_API_KEY", "env-key");
  qorv_testing::ScopedEnv secret_env("LIVEKIT_API_SECRET", "env-secret");
  rs::LiveKitRealtimeSession fallback(
      rs::LiveKitRealtimeSessionOptions{.url = "wss://x", .room_factory = f.factory()});
  EXPECT_EQ(fallback.api_key, "env-key");
  EXPECT_EQ(fallback.api_secret.reveal(), "env-secret");
  EXPECT_EQ(fallback.room_name.size(), 36u);
  EXPECT_NE(fallback.room_name, fallback.identity);
  // Both keys are set in the environment here, so only the absent factory can cause the error.
  EXPECT_THROW(rs::LiveKitRealtimeSession(rs::LiveKitRealtimeSessionOptions{.url = "wss://x"}),
               qorv_core::ImportError);
}

TEST(LiveKitRealtimeSession, MissingRoomAndIdentityBecomeDistinctRandomUuids) {
  Fixture f;
  // An empty name counts as missing just like nullopt; the two sessions swap these forms between
  // room and identity.
  rs::LiveKitRealtimeSession a("wss://x", "k", qorv_core::Secret("s"), "", std::nullopt,
                               std::nullopt, f.factory());
  rs::LiveKitRealtimeSession b("wss://x", "k", qorv_core::Secret("s"), std::nullopt, "",
                               std::nullopt, f.factory());
  for (const auto* text : {&a.room_name, &a.identity, &b.room_name}) {
    EXPECT_EQ(text->size(), 36u);
    // Index 14 follows 8 digits, a dash, 4 digits and a dash, and holds the UUID version, which is
    // 4 for random ones.
    EXPECT_EQ((*text)[14], '4');
  }
  EXPECT_NE(a.room_name, a.identity);
  EXPECT_NE(a.room_name, b.room_name);
}

TEST(LiveKitRealtimeOrchestrator, NoiseFilterThresholds) {
  struct Case {
    std::string name;
    lk::AudioFrame frame;
    bool noise;
  };
  // The base value 1000 lies well above the silence limit and below the spike limit, so only the
  // number and height of the spikes decide.
  auto with_spikes = [](std::size_t n, std::size_t spikes, std::int16_t spike) {
    std::vector<std::int16_t> s(n, 1000);
    for (std::size_t i = 0; i < spikes; ++i) s[i] = spike;
    return s;
  };
  // Mean, peak and RMS magnitude of such a signal all equal v, so v alone decides whether the
  // frame is silent.
  auto alternating = [](std::int16_t v, std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i % 2 ? v : -v);
    return s;
  };
  lk::AudioFrame no_duration = agent_frame(std::vector<std::int16_t>(480, 1000), 24000);
  no_duration.samples_per_channel = 0;
  // The cases sit on both sides of each limit. Silence ends between 32 and 33. A spike starts at a
  // magnitude of 29492, where 29492 / 32768 is just above 0.9 and 29491 / 32768 just below. The
  // share of spikes may reach one percent but not pass it: 4 of 480 is 0.83 percent and passes,
  // exactly 1 of 100 still passes, and 5 of 480 is 1.04 percent and counts as noise. The -32768
  // case also covers the one value whose magnitude does not fit in 16 bits.
  const std::vector<Case> cases{
      {"all_zero", agent_frame(std::vector<std::int16_t>(480, 0), 24000), true},
      {"plus_minus_33_passes", agent_frame(alternating(33, 480), 24000), false},
      {"plus_minus_32_is_silent", agent_frame(alternating(32, 480), 24000), true},
      {"four_spikes_in_480_pass", agent_frame(with_spikes(480, 4, 29492), 24000), false},
      {"five_spikes_in_480", agent_frame(with_spikes(480, 5, -32768), 24000), true},
      {"one_in_a_hundred_is_not_above_the_share", agent_frame(with_spikes(100, 1, 29492), 24000), false},
      {"29491_is_no_spike", agent_frame(with_spikes(100, 2, 29491), 24000), false},
      {"full_scale_square_wave", agent_frame(alternating(32767, 480), 24000), true},
      {"empty_buffer", agent_frame({}, 24000), true},
      {"zero_duration", no_duration, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rs::LiveKitRealtimeOrchestrator::_is_noise_audio(lk::AudioFrameEvent{c.frame}), c.noise);
  }
}

TEST(LiveKitRealtimeOrchestrator, ConversionBackTo16BitClipsAndTruncates) {
  // The scale is 32768: 0.5 gives 16384, while 1.0 gives 32768 and is clipped to 32767. Truncation
  // goes towards zero, so -0.7 becomes 0 where rounding down would give -1, and 100.9 becomes 100.
  const std::vector<float> values{1.0f, -1.5f, -0.7f / 32768.0f, 0.5f, 100.9f / 32768.0f};
  const RealtimeBytes bytes = rs::LiveKitRealtimeOrchestrator::_to_pcm16(values);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!bytes.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  EXPECT_THAT(samples, ElementsAre(32767, -32768, 0, 16384, 100));
}

TEST(LiveKitRealtimeSession, AWholeConversationInTheRoom) {
  Fixture f;
  auto session = f.session();
  std::vector<std::int16_t> voice(480);
  // The arithmetic is unsigned and wraps where i % 48 is below 24, but it wraps modulo a multiple
  // of 65536, so the cast still yields the right value: i = 0 gives -9600 and i = 47 gives 9200.
  // The peak stays clear of both noise limits.
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<std::int16_t>(((i % 48) - 24) * 400);
  auto in = std::make_shared<Driver>();
  auto out = std::make_shared<Recorder>();
  out->log = &f.log;
  // Marked as final and sent by the agent: the session is expected to leave it unread, which its
  // reads counter shows later.
  auto final_reader = std::make_shared<ScriptReader>(
      std::map<std::string, std::string>{{"lk.transcription_final", "true"}}, std::vector<std::string>{"x"});
  in->play = [&] {
    auto& room = *f.rooms.back();
    room.on_track(std::make_shared<ScriptTrack>(lk::TrackKind::KIND_VIDEO, std::vector<lk::AudioFrame>{agent_frame(voice, 24000)}),
                  nullptr, nullptr);
    room.on_track(std::make_shared<ScriptTrack>(
                      lk::TrackKind::KIND_AUDIO,
                      std::vector<lk::AudioFrame>{agent_frame(std::vector<std::int16_t>(480, 0), 24000),
                                                  agent_frame(voice, 24000)}),
                  std::make_shared<lk::RemoteTrackPublication>(), std::make_shared<lk::RemoteParticipant>());
    room.on_text(final_reader, "agent");
    // Without attributes the stream is read chunk by chunk, and its end becomes a TEXT_COMPLETE
    // activity.
    room.on_text(std::make_shared<ScriptReader>(std::nullopt, std::vector<std::string>{"Hel", "lo"}), "agent");
    // A final mark, here written True, does not keep a stream of the local identity from being
    // read: its text comes out as user input, without a completion event.
    room.on_text(std::make_shared<ScriptReader>(
                     std::map<std::string, std::string>{{"lk.transcription_final", "True"}},
                     std::vector<std::string>{"me too"}),
                 "me");
  };
  // 3201 bytes hold 1600 whole samples and one odd byte, which is dropped, so one frame of 1600
  // samples, 100 ms at 16 kHz, is captured below. The text only causes a warning, and the image
  // adds neither a frame nor a warning.
  in->events = {RealtimeEvent::input_audio(RealtimeBytes(3201, 1)), RealtimeEvent::input_text("hi"),
                RealtimeEvent::input_image(RealtimeBytes(3, 1))};
  // Five events are due: one audio frame, two text chunks, one completion and one user text.
  // Ending earlier could cut a stream short.
  in->done = [out] { return out->handled.size() >= 5; };
  // No interruption filter here: every event reaches the output while the flag is set.
  in->interrupt_first = true;
  qorv_core::LogCapture logs;
  EXPECT_FALSE(converse(*session, in, out));
  // Set-up: joined, published as a microphone, then the two handlers; left after closing.
  EXPECT_THAT(f.log.lines, ElementsAre("connect wss://lk.test", "publish input_audio microphone",
                                       "on track_subscribed", "text handler lk.transcription",
                                       "close output", "disconnect"));
  ASSERT_EQ(f.log.captured.size(), 1u);
  EXPECT_EQ(f.log.captured[0].samples_per_channel, 1600);
  EXPECT_EQ(f.log.captured[0].sample_rate, 16000);
  EXPECT_EQ(f.log.captured[0].num_channels, 1);
  // The silent frame and the video track gave nothing; the final stream was not read.
  // Streams interleave; each keeps its own order.
  std::vector<RealtimeEvent> audio, agent, user;
  for (const auto& e : out->handled) {
    if (e.data_type == rs::schema::RealtimeDataType::AUDIO) {
      audio.push_back(e);
    } else if (e.type == rs::schema::RealtimeEventType::INPUT) {
      user.push_back(e);
    } else {
      agent.push_back(e);
    }
  }
  ASSERT_EQ(audio.size(), 1u);
  // Audio already at 24 kHz passes through unchanged, byte for byte.
  EXPECT_EQ(audio[0], RealtimeEvent::output_audio(pcm(voice)));
  EXPECT_THAT(agent, ElementsAre(RealtimeEvent::output_text("Hel"), RealtimeEvent::output_text("lo"),
                                 RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)));
  EXPECT_THAT(user, ElementsAre(RealtimeEvent::input_text("me too")));
  EXPECT_EQ(final_reader->reads, 0);
  EXPECT_EQ(logs.texts("qorv_inference.realtime_session.realtime_session", qorv_core::LogLevel::WARNING),
            std::vector<std::string>{"Text input is currently not supported in LiveKit realtime session."});
  const auto infos = logs.texts("qorv_inference.realtime_session.realtime_session", qorv_core::LogLevel::INFO);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "Conversation ended successfully.");
  EXPECT_EQ(infos.front(), "Starting 'LiveKitRealtimeSession'.") << "the start line comes first";
}

// Every sample of the agent's track comes out at 24 kHz: what the filter still holds goes out
// when the track ends, and before the first frame of another rate.
TEST(LiveKitRealtimeSession, AgentAudioAtAnotherRateIsResampledTo24kWithoutLosingItsTail) {
  auto tone = [](std::size_t n, int rate) {
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      samples[i] = static_cast<std::int16_t>(
          8000 * std::sin(static_cast<double>(i) * 2 * M_PI * 440 / rate));
    }
    return samples;
  };
  struct Case {
    const char* name;
    std::vector<lk::AudioFrame> frames;
    std::size_t expected;  // samples at 24 kHz
  };
  // Ten frames of 960 at 48 kHz are 200 ms, or 4800 samples at 24 kHz; five of 320 at 16 kHz are
  // 100 ms, or 2400.
  std::vector<lk::AudioFrame> changing(10, agent_frame(tone(960, 48000), 48000));
  for (int i = 0; i < 5; ++i) changing.push_back(agent_frame(tone(320, 16000), 16000));
  const std::vector<Case> cases{
      {"48k", std::vector<lk::AudioFrame>(10, agent_frame(tone(960, 48000), 48000)), 4800},
      {"48k_then_16k", changing, 4800 + 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto session = f.session();
    auto in = std::make_shared<Driver>();
    auto out = std::make_shared<Recorder>();
    in->play = [&] {
      f.rooms.back()->on_track(std::make_shared<ScriptTrack>(lk::TrackKind::KIND_AUDIO, c.frames),
                               nullptr, nullptr);
    };
    auto samples = [out] {
      std::size_t n = 0;
      for (const auto& e : out->handled) n += e.bytes().size() / 2;
      return n;
    };
    // The filter may round the stream's length by a sample or two.
    in->done = [&] { return samples() + 2 >= c.expected; };
    EXPECT_FALSE(converse(*session, in, out));
    // Together with the condition above, this holds the total within 2 samples of the expected
    // length: for 4800, from 4798 to 4802.
    EXPECT_LE(samples() + 2, c.expected + 4);
  }
}

TEST(LiveKitRealtimeSession, ACancellationFromOutsideLeavesTheRoomAndGoesOn) {
  Fixture f;
  auto session = f.session();
  auto in = std::make_shared<Driver>();
  // With terminate false as well, the Driver never ends on its own and keeps yielding until the
  // cancellation reaches it.
  in->done = [] { return false; };
  in->terminate = false;
  auto out = std::make_shared<Recorder>();
  boost::asio::io_context io;
  bool cancelled = false;
  qorv_core::LogCapture logs;
  auto run = [&]() -> Task<void> {
    auto body = [&](qorv_core::TaskGroup& tg) -> Task<void> {
      rs::InputStreamers inputs{in};
      rs::OutputStreamers outputs{out};
      // The conversation runs as its own task so that it can be cancelled alone. The loop below
      // waits for four journal lines, which are connect, publish and the two handlers, so the
      // cancellation hits a conversation that is fully set up.
      auto conversation = tg.spawn(session->start(inputs, outputs));
      while (f.log.lines.size() < 4) co_await rs::yield_once();
      conversation.cancel();
      try {
        co_await conversation.wait();
      } catch (...) {
        cancelled = qorv_core::is_cancellation(std::current_exception());
      }
    };
    co_await qorv_core::TaskGroup::run(body);
  };
  qorv_testing::run_on(io, run(), std::chrono::seconds(60));
  EXPECT_TRUE(cancelled);
  ASSERT_FALSE(f.log.lines.empty());
  EXPECT_EQ(f.log.lines.back(), "disconnect");
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

TEST(LiveKitRealtimeSession, FailuresLeaveStartWithTheirErrorAndNoSuccessLine) {
  struct Case {
    std::string name;
    std::function<void(TestRoom&)> adjust;
    std::function<void(Fixture&, Driver&)> play;
    std::string error;
    // Whether the output streamer is expected to be closed; a failure while joining or publishing
    // comes before the streamers are initialised.
    bool initialised;
  };
  const std::vector<Case> cases{
      {"connect", [](TestRoom& r) { r.fail_connect = true; }, nullptr, "cannot join", false},
      {"publish", [](TestRoom& r) { r.fail_publish = true; }, nullptr, "publish refused", false},
      {"track_task",
       [](TestRoom&) {},
       [](Fixture& f, Driver& d) {
         // The track has no frames and throws on its first read, and done never holds, so only the
         // track's error can end this conversation.
         d.play = [&f] {
           f.rooms.back()->on_track(std::make_shared<ScriptTrack>(lk::TrackKind::KIND_AUDIO,
                                                                  std::vector<lk::AudioFrame>{}, true),
                                    nullptr, nullptr);
         };
         d.done = [] { return false; };
       },
       "track broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.adjust = c.adjust;
    auto session = f.session();
    auto in = std::make_shared<Driver>();
    auto out = std::make_shared<Recorder>();
    out->log = &f.log;
    if (c.play) c.play(f, *in);
    qorv_core::LogCapture logs;
    auto error = converse(*session, in, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(realtime_wire::first_error_text(error), c.error);
    EXPECT_FALSE(logs.contains("Conversation ended successfully."));
    const bool closed =
        std::find(f.log.lines.begin(), f.log.lines.end(), "close output") != f.log.lines.end();
    EXPECT_EQ(closed, c.initialised);
    // A room that was joined is left after a failure too.
    const bool left =
        std::find(f.log.lines.begin(), f.log.lines.end(), "disconnect") != f.log.lines.end();
    EXPECT_EQ(left, c.name != "connect");
  }
}

TEST(LiveKitRealtimeSession, EachStartJoinsTheSameRoomWithANewRoomObjectAndToken) {
  Fixture f;
  auto session = f.session();
  for (int i = 0; i < 2; ++i) {
    auto in = std::make_shared<Driver>();
    auto out = std::make_shared<Recorder>();
    EXPECT_FALSE(converse(*session, in, out));
  }
  EXPECT_EQ(f.log.rooms, 2);
  ASSERT_EQ(f.log.tokens.size(), 2u);
  // Only the grant is compared, since exp and nbf follow the clock and may differ between the two
  // tokens.
  EXPECT_EQ(jwt_part(f.log.tokens[0], 1)["video"], jwt_part(f.log.tokens[1], 1)["video"]);
  EXPECT_EQ(jwt_part(f.log.tokens[1], 1)["sub"], "me");
}

}  // namespace livekit_realtime_session_test
