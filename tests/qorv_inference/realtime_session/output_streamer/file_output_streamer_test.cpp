#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/scripted_run.hpp"

namespace file_output_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using output_streamer::FileOutputStreamer;
using T = RealtimeDataType;

void handle_all(FileOutputStreamer& s, const std::vector<RealtimeEvent>& events) {
  boost::asio::io_context io;
  qorv_testing::run_on(io, s.initialize(std::make_shared<RealtimeState>()));
  for (const auto& e : events) qorv_testing::run_on(io, s.handle(e));
}

void close(FileOutputStreamer& s) {
  boost::asio::io_context io;
  qorv_testing::run_on(io, s.close());
}

TEST(FileOutputStreamer, TranscriptAndWavAtClose) {
  device_sandbox::DeviceSandbox box;
  std::filesystem::create_directories(box.dir / "out");
  std::ofstream(box.dir / "out" / "output.txt") << "earlier";
  FileOutputStreamer streamer(std::nullopt, box.dir / "out");
  EXPECT_EQ(box.read(streamer.text_path), "");  // an earlier transcript is emptied
  qorv_core::LogCapture logs;
  std::string pcm;
  for (int i = 0; i < 4800; ++i) pcm += static_cast<char>(i % 256);
  handle_all(streamer, {RealtimeEvent::input_text("Hi. "), RealtimeEvent::output_text("Hello!"),
                        RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
                        RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
                        RealtimeEvent::output_audio(to_bytes(pcm.substr(0, 1000))),
                        RealtimeEvent::input_image(RealtimeBytes{1, 2}),
                        RealtimeEvent::output_audio(to_bytes(pcm.substr(1000)))});
  EXPECT_EQ(box.read(streamer.text_path), "Hi. Hello!\n\ninterruption");
  EXPECT_FALSE(std::filesystem::exists(streamer.audio_path));  // written only at close
  close(streamer);
  EXPECT_TRUE(logs.contains("Audio saved: " + streamer.audio_path.string()));
  EXPECT_TRUE(streamer._audio_buffer().empty());
  // sox reads the header as the WAVE format says, and the data back unchanged.
  const auto info = qorv_testing::ScriptedProcess::run({"/usr/bin/soxi", "-r", streamer.audio_path.string()}, std::chrono::seconds(30));
  EXPECT_EQ(info.first, "24000\n");
  EXPECT_EQ(qorv_testing::ScriptedProcess::run({"/usr/bin/soxi", "-c", streamer.audio_path.string()}, std::chrono::seconds(30)).first, "1\n");
  EXPECT_EQ(qorv_testing::ScriptedProcess::run({"/usr/bin/soxi", "-b", streamer.audio_path.string()}, std::chrono::seconds(30)).first, "16\n");
  ASSERT_TRUE(box.make({"/usr/bin/sox", streamer.audio_path.string(), "-t", "raw", (box.dir / "back.raw").string()}));
  EXPECT_EQ(box.read(box.dir / "back.raw"), pcm);
  // A second close writes nothing again.
  std::filesystem::remove(streamer.audio_path);
  close(streamer);
  EXPECT_FALSE(std::filesystem::exists(streamer.audio_path));
}

TEST(FileOutputStreamer, OutputTypesChooseWhatIsRecorded) {
  device_sandbox::DeviceSandbox box;
  FileOutputStreamer audio_only(std::vector<T>{T::AUDIO}, box.dir, "a/t.txt", "a/a.wav");
  EXPECT_TRUE(std::filesystem::exists(box.dir / "a" / "t.txt"));
  handle_all(audio_only, {RealtimeEvent::output_text("dropped"), RealtimeEvent::output_audio(RealtimeBytes(4, 0))});
  close(audio_only);
  EXPECT_EQ(box.read(audio_only.text_path), "");
  EXPECT_TRUE(std::filesystem::exists(audio_only.audio_path));

  std::ofstream(box.dir / "keep.wav") << "old";
  FileOutputStreamer text_only(std::vector<T>{T::TEXT}, box.dir, "t2.txt", "keep.wav");
  handle_all(text_only, {RealtimeEvent::output_audio(RealtimeBytes(4, 0)), RealtimeEvent::output_text("kept")});
  close(text_only);
  EXPECT_EQ(box.read(box.dir / "keep.wav"), "old");
  EXPECT_EQ(box.read(text_only.text_path), "kept");
  EXPECT_EQ(FileOutputStreamer(std::vector<T>{}, box.dir).output_types, (std::vector<T>{T::TEXT, T::AUDIO}));
}

TEST(FileOutputStreamer, WriteFailuresAreLoggedNotRaised) {
  device_sandbox::DeviceSandbox box;
  FileOutputStreamer streamer(std::nullopt, box.dir / "gone");
  qorv_core::LogCapture logs;
  boost::asio::io_context io;
  qorv_testing::run_on(io, streamer.initialize(std::make_shared<RealtimeState>()));
  std::filesystem::remove_all(box.dir / "gone");
  const auto text = RealtimeEvent::output_text("lost");
  const auto audio = RealtimeEvent::output_audio(RealtimeBytes(4, 0));
  qorv_testing::run_on(io, streamer.handle(text));
  qorv_testing::run_on(io, streamer.handle(audio));
  EXPECT_TRUE(logs.contains("Failed to write to " + streamer.text_path.string() + ": "));
  qorv_testing::run_on(io, streamer.close());
  EXPECT_TRUE(logs.contains("WAV Writing Error at " + streamer.audio_path.string() + ": "));
  EXPECT_TRUE(streamer._audio_buffer().empty());
  EXPECT_EQ(streamer.state, nullptr);  // the base close still ran
  EXPECT_THROW(qorv_testing::run_on(io, streamer.handle(text)), NotInitializedError);
  // A directory where the transcript should be: construction fails with the OS error.
  std::filesystem::create_directories(box.dir / "d" / "output.txt");
  EXPECT_THROW(FileOutputStreamer(std::nullopt, box.dir / "d"), qorv_core::OSError);
}

}  // namespace file_output_streamer_test
