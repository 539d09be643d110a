/*
 * Checks the microphone streamer from three sides: its float to 16-bit conversion, its guards on
 * platform and event loop, and a capture through PortAudio. The capture test initialises the
 * streamer with a shared state and queue, streams in a task group, and reads events until it sets
 * the terminated state. It then closes the streamer and expects neither a loop nor a queue to
 * remain.
 */
#include "qorv_inference/realtime_session/input_streamer/windows_mic_input_streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/realtime_session/portaudio_stream.hpp"
#include "qorv_inference/utils/validation.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/scripted_run.hpp"

namespace windows_mic_input_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using input_streamer::WindowsMicInputStreamer;
using qorv_core::Task;
using qorv_core::TaskGroup;

// Reads little-endian pairs: the casts through uint8 stop a negative char from spreading its sign
// into the high byte, and the int16 cast restores the sample's own sign, so 01 80 becomes -32767.
// A lone last byte is ignored.
std::vector<int> samples_of(const std::string& pcm) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                            (static_cast<std::uint8_t>(pcm[i + 1]) << 8)));
  }
  return out;
}

TEST(WindowsMicInputStreamer, SampleConversionTruncatesAndClamps) {
  // The scale is 32767 and the fraction is cut, so 0.5 gives 16383.5 and then 16383. -1.0 gives
  // -32767, while -2.0 goes beyond the range and is clamped to -32768.
  const std::vector<float> in{1.0f, -1.0f, 0.5f, -0.5f, 0.0f, 2.0f, -2.0f,
                              std::numeric_limits<float>::quiet_NaN(), 1e30f};
  const std::vector<int> expected{32767, -32767, 16383, -16383, 0, 32767, -32768, 0, 32767};
  EXPECT_EQ(samples_of(WindowsMicInputStreamer::_to_pcm16(in)), expected);
}

TEST(WindowsMicInputStreamer, PlatformAndBlocksPostedToTheLoop) {
  // Runs before the platform override, since construction is expected to fail on the host's own
  // platform.
  EXPECT_EQ(qorv_testing::error_of<qorv_inference::utils::OSError>([] { WindowsMicInputStreamer mic; }),
            "The 'WindowsMicInputStreamer' is only supported on the following systems: win.");
  detail::ScopedPlatformOverride windows("win32");
  WindowsMicInputStreamer mic;
  // A block with no loop (never streamed, or closed) is dropped without a trace.
  const std::vector<float> block(160, 0.25f);
  mic._audio_callback(block);
  EXPECT_FALSE(mic._has_loop());
  boost::asio::io_context io;
  EXPECT_THROW(qorv_testing::run_on(io, mic.stream_input()), NotInitializedError);
  EXPECT_FALSE(mic._has_loop());
  qorv_testing::run_on(io, mic.close());
}

// PortAudio's ALSA host against the sandbox's file device: capture runs until termination,
// each block posted from the audio thread as one event on the loop.
TEST(WindowsMicInputStreamer, CapturesThroughPortAudioUntilTermination) {
  device_sandbox::DeviceSandbox box;
  ASSERT_TRUE(box.make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                        box.capture.string(), "synth", "2", "sine", "440"}));
  detail::ScopedPlatformOverride windows("win32");
  try {
    auto probe = detail::PortAudioStream::open_input(16000, 1, [](std::span<const float>) {});
    probe->close();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no PortAudio capture device here: " << e.what();
  }
  auto mic = std::make_shared<WindowsMicInputStreamer>();
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  std::size_t events = 0;
  std::exception_ptr streamed;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await mic->initialize(state, queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      // Takes the streamer as a parameter, which is copied into the coroutine's frame; a capture
      // would die with this lambda while the group may still be running the task.
      auto run = [](std::shared_ptr<WindowsMicInputStreamer> m, std::exception_ptr& out) -> Task<void> {
        try {
          co_await m->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(mic, streamed));
      while (events < 3) {
        RealtimeEvent e = co_await queue->get();
        EXPECT_EQ(e.metadata, (qorv_core::Json{{"mime_type", "audio/pcm"}}));
        EXPECT_EQ(e.bytes().size() % 2, 0u);
        ++events;
      }
      state->set_terminated();
    };
    co_await TaskGroup::run(body);
    co_await mic->close();
    co_await mic->close();
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  // Setting the terminated state ends the stream by a cancellation thrown out of stream_input, not
  // by a normal return.
  EXPECT_TRUE(qorv_core::is_cancellation(streamed));
  EXPECT_FALSE(mic->_has_loop());
  EXPECT_EQ(mic->input_queue, nullptr);
}

}  // namespace windows_mic_input_streamer_test
