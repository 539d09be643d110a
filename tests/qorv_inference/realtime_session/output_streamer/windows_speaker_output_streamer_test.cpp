/*
 * Checks when the Windows speaker streamer may be used and how it reacts to bad audio and a broken
 * device. One test runs the calls with no platform override; the other poses as win32, opens a
 * real PortAudio output and sends one streamer good, empty, text and odd-sized events before
 * breaking its stream. The order matters: handle needs a successful initialize, and the stream is
 * closed only after the other events have gone through.
 */
#include "qorv_inference/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/realtime_session/portaudio_stream.hpp"
#include "qorv_inference/utils/validation.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/scripted_run.hpp"

namespace windows_speaker_output_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using output_streamer::WindowsSpeakerOutputStreamer;
using qorv_core::Task;

TEST(WindowsSpeakerOutputStreamer, PlatformIsCheckedAtInitialize) {
  boost::asio::io_context io;
  WindowsSpeakerOutputStreamer speaker;  // made on any platform
  auto state = std::make_shared<RealtimeState>();
  EXPECT_THROW(qorv_testing::run_on(io, speaker.initialize(state)), qorv_inference::utils::OSError);
  // A failed initialize must leave no state, so the handle below still counts as a call before
  // initialize.
  EXPECT_EQ(speaker.state, nullptr);
  const auto audio = RealtimeEvent::output_audio(RealtimeBytes{0, 0});
  EXPECT_THROW(qorv_testing::run_on(io, speaker.handle(audio)), NotInitializedError);
  qorv_testing::run_on(io, speaker.close());  // only the base close
}

TEST(WindowsSpeakerOutputStreamer, PlaysThroughPortAudioAndFailsSoftly) {
  device_sandbox::DeviceSandbox box;
  // Has to be in place before initialize, which is where the platform is checked.
  detail::ScopedPlatformOverride windows("win32");
  try {
    auto probe = detail::PortAudioStream::open_output(24000, 1);
    probe->close();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no PortAudio playback device here: " << e.what();
  }
  auto speaker = std::make_shared<WindowsSpeakerOutputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  qorv_core::LogCapture logs;
  bool odd_rejected = false;
  bool cancelled = false;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await speaker->initialize(state);
    // 4,800 bytes are 2,400 16-bit samples, 0.1 s at 24 kHz mono.
    const auto chunk = RealtimeEvent::output_audio(RealtimeBytes(4800, 0));
    co_await speaker->handle(chunk);
    const auto empty = RealtimeEvent::output_audio(RealtimeBytes{});
    co_await speaker->handle(empty);
    const auto text = RealtimeEvent::output_text("ignored");
    co_await speaker->handle(text);
    // Three bytes are one and a half 16-bit samples; they are refused, not cut down to one.
    const auto odd = RealtimeEvent::output_audio(RealtimeBytes(3, 0));
    try {
      co_await speaker->handle(odd);
    } catch (const qorv_core::ValueError&) {
      odd_rejected = true;
    }
    // A stream closed underneath: the device failure becomes a cancellation, logged first.
    speaker->stream->close();
    try {
      co_await speaker->handle(chunk);
    } catch (const qorv_core::CancelledError&) {
      cancelled = true;
    }
    co_await speaker->close();
    // A repeated close must do no harm, even with the device stream already gone.
    co_await speaker->close();
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_TRUE(odd_rejected);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(logs.contains("Windows speaker playback failed: Stream is closed"));
  EXPECT_EQ(speaker->state, nullptr);
}

}  // namespace windows_speaker_output_streamer_test
