#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qorv_inference/realtime_session/protocol/frames.pb.h"
#include "tests/testing/scripted_process.hpp"
#include "tests/testing/websocket_server.hpp"

namespace realtime_file_example_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string example_path() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path() / "examples_11_realtime_file").string();
}

void write_wav(const fs::path& path, std::size_t samples) {
  std::vector<std::int16_t> pcm(samples, 900);
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::ofstream wav(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
  wav.write("RIFF", 4);
  u32(36 + bytes);
  wav.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  wav.write("data", 4);
  u32(bytes);
  wav.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

TEST(RealtimeFileExample, APipecatAgentAnswersIntoTheOutputFiles) {
  if (!fs::exists(example_path())) GTEST_SKIP() << "examples not built";
  const fs::path dir = fs::temp_directory_path() / ("realtime_example_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_wav(dir / "question.wav", 4800);
  pipecat::Frame audio;
  audio.mutable_audio()->set_audio(std::string(4800, '\x03'));
  audio.mutable_audio()->set_sample_rate(24000);
  audio.mutable_audio()->set_num_channels(1);
  pipecat::Frame text;
  text.mutable_text()->set_text("A fjord is a long, narrow inlet.");
  // The agent hears the first chunk, answers, then ends the conversation.
  qorv_testing::WebSocketServer agent({qorv_testing::WebSocketScript()
                                           .expect_binary()
                                           .send_binary(audio.SerializeAsString())
                                           .send_binary(text.SerializeAsString())
                                           .close(1000)});
  auto [out, status] = qorv_testing::ScriptedProcess::run(
      {example_path(), "pipecat", "--url", agent.url("/ws"), (dir / "question.wav").string(),
       (dir / "answer").string()},
      std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << out;
  ASSERT_TRUE(agent.wait());
  EXPECT_THAT(agent.failures(), ::testing::IsEmpty());
  std::ifstream transcript(dir / "answer" / "output.txt");
  std::string said((std::istreambuf_iterator<char>(transcript)), std::istreambuf_iterator<char>());
  EXPECT_THAT(said, HasSubstr("A fjord is a long, narrow inlet."));
  ASSERT_TRUE(fs::exists(dir / "answer" / "output.wav"));
  EXPECT_EQ(fs::file_size(dir / "answer" / "output.wav"), 44u + 4800u);
  fs::remove_all(dir);
}

TEST(RealtimeFileExample, AnUnknownProviderIsAUsageError) {
  if (!fs::exists(example_path())) GTEST_SKIP() << "examples not built";
  auto [out, status] = qorv_testing::ScriptedProcess::run(
      {example_path(), "carrier-pigeon", "in.wav", "out"}, std::chrono::seconds(30));
  EXPECT_EQ(status, 2);
}

}  // namespace realtime_file_example_test
