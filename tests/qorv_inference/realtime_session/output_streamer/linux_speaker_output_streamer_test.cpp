#include "qorv_inference/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>

#include "qorv_core/timeout.hpp"
#include "qorv_inference/realtime_session/child_process.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/utils/validation.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/scripted_run.hpp"

namespace linux_speaker_output_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using output_streamer::LinuxSpeakerOutputStreamer;
using qorv_core::Task;

TEST(LinuxSpeakerOutputStreamer, PlaysAudioThroughAplayAndIgnoresTheRest) {
  device_sandbox::DeviceSandbox box;
  ASSERT_TRUE(box.make({"/usr/bin/sox", "-n", "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer",
                        (box.dir / "reply.raw").string(), "synth", "0.5", "sine", "300"}));
  const std::string reply = box.read(box.dir / "reply.raw");
  const std::vector<std::string> expected{"aplay", "-f", "S16_LE", "-c", "1", "-r", "24000", "-t", "raw", "-"};
  EXPECT_EQ(output_streamer::PLAY_CMD(), expected);
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await speaker->initialize(state);
    for (std::size_t at = 0; at < reply.size(); at += 4800) {
      const auto chunk = RealtimeEvent::output_audio(to_bytes(reply.substr(at, 4800)));
      co_await speaker->handle(chunk);
    }
    const auto text = RealtimeEvent::output_text("not played");
    co_await speaker->handle(text);
    const auto empty = RealtimeEvent::output_audio(RealtimeBytes{});
    co_await speaker->handle(empty);
    // The player writes to its file device at its own pace; close does not wait for it.
    for (int i = 0; i < 400 && box.read(box.playback).size() < reply.size() / 2; ++i) {
      co_await qorv_core::sleep_for(std::chrono::milliseconds(10));
    }
    co_await speaker->close();
    co_await speaker->close();
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_EQ(box.read(box.playback).substr(0, reply.size()), reply);
  EXPECT_TRUE(speaker->play_process->exited());
  EXPECT_EQ(speaker->state, nullptr);
}

// A player that has gone: the write fails (no SIGPIPE kills the test process), the output
// task ends by cancellation and the failure is logged.
TEST(LinuxSpeakerOutputStreamer, GonePlayerCancelsTheOutputAndLeavesATrace) {
  device_sandbox::DeviceSandbox box;
  box.stub("aplay", "exit 0");
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  qorv_core::LogCapture logs;
  bool cancelled = false;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await speaker->initialize(state);
    for (int i = 0; i < 200 && !speaker->play_process->exited(); ++i) {
      co_await qorv_core::sleep_for(std::chrono::milliseconds(10));
    }
    const auto chunk = RealtimeEvent::output_audio(RealtimeBytes(200000, 1));
    try {
      co_await speaker->handle(chunk);
      co_await speaker->handle(chunk);
    } catch (const qorv_core::CancelledError&) {
      cancelled = true;
    }
    const auto text = RealtimeEvent::output_text("fine");
    co_await speaker->handle(text);
    co_await speaker->close();
  });
  EXPECT_FALSE(error);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(logs.contains("Linux speaker playback failed: "));
}

TEST(LinuxSpeakerOutputStreamer, PlatformMissingPlayerAndUninitialisedUse) {
  device_sandbox::DeviceSandbox box;
  boost::asio::io_context io;
  auto state = std::make_shared<RealtimeState>();
  qorv_core::LogCapture logs;
  {
    detail::ScopedPlatformOverride windows("win32");
    LinuxSpeakerOutputStreamer speaker;
    EXPECT_THROW(qorv_testing::run_on(io, speaker.initialize(state)), qorv_inference::utils::OSError);
    EXPECT_EQ(speaker.state, nullptr);
    EXPECT_FALSE(logs.contains("Starting 'LinuxSpeakerOutputStreamer'"));
    const auto audio = RealtimeEvent::output_audio(RealtimeBytes{1});
    EXPECT_THROW(qorv_testing::run_on(io, speaker.handle(audio)), NotInitializedError);
    qorv_testing::run_on(io, speaker.close());
  }
  setenv("PATH", box.stubs.c_str(), 1);
  LinuxSpeakerOutputStreamer speaker;
  EXPECT_THROW(qorv_testing::run_on(io, speaker.initialize(state)), qorv_core::FileNotFoundError);
  EXPECT_EQ(speaker.state, state);  // the base initialisation ran first
  EXPECT_EQ(speaker.play_process, nullptr);
}

}  // namespace linux_speaker_output_streamer_test
