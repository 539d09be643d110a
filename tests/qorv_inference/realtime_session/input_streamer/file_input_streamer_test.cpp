#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/scripted_run.hpp"

namespace file_input_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using input_streamer::FileInputStreamer;
using qorv_core::Task;

struct Streamed {
  std::vector<RealtimeEvent> events;
  std::exception_ptr error;
  bool closed = false;
};

// Binds the streamer to a fresh state and queue, streams it, collects what was queued.
Streamed stream(FileInputStreamer& streamer, bool terminated = false) {
  Streamed run;
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  if (terminated) state->set_terminated();
  boost::asio::io_context io;
  qorv_testing::run_on(io, streamer.initialize(state, queue));
  try {
    qorv_testing::run_on(io, streamer.stream_input());
  } catch (...) {
    run.error = std::current_exception();
  }
  while (auto e = queue->get_nowait()) run.events.push_back(std::move(*e));
  run.closed = streamer.state == nullptr && streamer.input_queue == nullptr;
  return run;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileInputStreamer, TypeFromTheFileNameAndStartLine) {
  using T = RealtimeDataType;
  const std::vector<std::pair<std::string, T>> cases{
      {"notes.txt", T::TEXT}, {"data.json", T::TEXT},  {"clip.mp4", T::TEXT},   {"README", T::TEXT},
      {"speech.wav", T::AUDIO}, {"speech.mp3", T::AUDIO}, {"SPEECH.WAV", T::AUDIO}, {"a.flac", T::AUDIO}};
  for (const auto& [name, type] : cases) EXPECT_EQ(FileInputStreamer::_detect_type(name), type) << name;
  device_sandbox::DeviceSandbox box;
  write_file(box.dir / "speech.wav", "");
  const FileInputStreamer file((box.dir / "speech.wav").string());
  EXPECT_EQ(file._additional_message(), "Streaming audio from " + (box.dir / "speech.wav").string());
  EXPECT_EQ(qorv_testing::error_of<qorv_core::FileNotFoundError>([] { FileInputStreamer missing("no/such.txt"); }),
            "File not found: no/such.txt");
  // A silence that would be one event of gigabytes is refused when the streamer is made.
  EXPECT_EQ(qorv_testing::error_of([&] { FileInputStreamer huge((box.dir / "speech.wav").string(), 1e9); }),
            "silence_duration must be at most 600.0 seconds, got 1000000000.0.");
}

TEST(FileInputStreamer, TextFileIsOneEventWithInvalidBytesDropped) {
  device_sandbox::DeviceSandbox box;
  const auto path = box.dir / "notes.txt";
  write_file(path, std::string("caf\xC3\xA9 \xFF\xFE ok \xE2\x82", 14));
  FileInputStreamer file(path.string());
  // Termination is not consulted for a text file.
  const Streamed run = stream(file, /*terminated=*/true);
  EXPECT_FALSE(run.error);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0], RealtimeEvent::input_text("caf\xC3\xA9  ok "));
  EXPECT_TRUE(run.closed);
  write_file(path, "");
  const Streamed empty = stream(file);
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_EQ(empty.events[0].text(), "");
}

TEST(FileInputStreamer, AudioAtTheInputFormatPassesUnchangedThenSilence) {
  device_sandbox::DeviceSandbox box;
  const auto wav = box.dir / "speech.wav";
  ASSERT_TRUE(box.make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                        wav.string(), "synth", "0.3", "sine", "440"}));
  ASSERT_TRUE(box.make({"/usr/bin/sox", wav.string(), "-t", "raw", (box.dir / "speech.raw").string()}));
  const std::string pcm = box.read(box.dir / "speech.raw");
  FileInputStreamer file(wav.string(), 0.25);
  const Streamed run = stream(file);
  EXPECT_FALSE(run.error);
  ASSERT_GE(run.events.size(), 2u);
  std::string audio;
  for (std::size_t i = 0; i + 1 < run.events.size(); ++i) {
    EXPECT_EQ(run.events[i].metadata, (qorv_core::Json{{"mime_type", "audio/pcm"}}));
    EXPECT_EQ(run.events[i].data_type, RealtimeDataType::AUDIO);
    audio += run.events[i].text();
  }
  EXPECT_EQ(audio, pcm);
  EXPECT_EQ(run.events.back().bytes(), RealtimeBytes(2 * 16000 / 4, 0));
  EXPECT_TRUE(run.closed);
  FileInputStreamer no_silence(wav.string(), 0.0);
  const Streamed quiet = stream(no_silence);
  ASSERT_FALSE(quiet.events.empty());
  EXPECT_TRUE(quiet.events.back().bytes().empty());
}

TEST(FileInputStreamer, OtherFormatsAreResampledToSixteenKilohertzMono) {
  device_sandbox::DeviceSandbox box;
  const auto mp3 = box.dir / "speech.mp3";
  ASSERT_TRUE(box.make({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=500:duration=0.5:sample_rate=44100",
                        "-ac", "2", mp3.string()}));
  FileInputStreamer file(mp3.string(), 0.0);
  const Streamed run = stream(file);
  EXPECT_FALSE(run.error);
  std::size_t bytes = 0;
  for (const auto& e : run.events) bytes += e.bytes().size();
  // Half a second at 16 kHz, 2 bytes a sample, give or take the encoder's padding frames.
  EXPECT_GT(bytes, 15000u);
  EXPECT_LT(bytes, 20000u);
  EXPECT_EQ(bytes % 2, 0u);
}

TEST(FileInputStreamer, UnreadableMediaAndTermination) {
  device_sandbox::DeviceSandbox box;
  const auto fake = box.dir / "fake.wav";
  write_file(fake, "this is not audio");
  FileInputStreamer broken(fake.string());
  const Streamed run = stream(broken);
  ASSERT_TRUE(run.error);
  try {
    std::rethrow_exception(run.error);
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_TRUE(e.message().starts_with("Failed to stream file input: ")) << e.message();
  }
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(run.closed);

  const auto wav = box.dir / "speech.wav";
  ASSERT_TRUE(box.make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(), "synth", "0.2", "sine", "440"}));
  FileInputStreamer audio(wav.string());
  const Streamed stopped = stream(audio, /*terminated=*/true);
  EXPECT_TRUE(qorv_core::is_cancellation(stopped.error));
  EXPECT_TRUE(stopped.events.empty());
  EXPECT_TRUE(stopped.closed);

  // Before initialize: the not-initialised error itself, and nothing is closed.
  boost::asio::io_context io;
  EXPECT_THROW(qorv_testing::run_on(io, audio.stream_input()), NotInitializedError);
}

}  // namespace file_input_streamer_test
