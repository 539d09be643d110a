// Drives the AWS event-stream fuzz entry with a bounded set of mutated inputs, since the build
// has no libFuzzer. Half the mutations mend the checksums afterwards, so the header and
// length checks behind them are reached too.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/aws_event_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/fuzz/fuzz_seeds.hpp"
#include "tests/testing/aws_wire.hpp"

namespace {

// Recomputes the checksums of the first message of `input` (after its piece-size byte).
void mend_first_message(std::string& input) {
  if (input.size() < 17) return;
  std::string body = input.substr(1);
  std::uint64_t total = 0;
  for (int i = 0; i < 4; ++i) total = (total << 8) | static_cast<unsigned char>(body[i]);
  if (total < 16 || total > body.size()) return;
  std::string prelude_crc;
  qorv_testing::aws::put_be(prelude_crc, qorv_clients::aws::crc32(body.substr(0, 8)), 4);
  body.replace(8, 4, prelude_crc);
  std::string message_crc;
  qorv_testing::aws::put_be(message_crc, qorv_clients::aws::crc32(body.substr(0, total - 4)), 4);
  body.replace(total - 4, 4, message_crc);
  input = input.substr(0, 1) + body;
}

TEST(AwsEventStreamFuzz, MutatedInputsNeverCrashAndIgnoreCuts) {
  const std::vector<std::string> seeds = fuzz_seeds::seeds("aws_event_stream");
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(11);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  for (int round = 0; round < 4000; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    for (int m = rng() % 6; m >= 0; --m) {
      const std::size_t at = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 4) {
        case 0:
          if (!input.empty()) input[at] = byte();
          break;
        case 1:
          input.insert(input.begin() + at, byte());
          break;
        case 2:
          if (!input.empty()) input.erase(at, 1);
          break;
        case 3:
          input.resize(at);
          break;
      }
    }
    if (round % 2 == 0) mend_first_message(input);
    qorv_fuzz::aws_event_stream_one_input(reinterpret_cast<const std::uint8_t*>(input.data()),
                                          input.size());
  }
  for (const std::string& seed : seeds) {
    const auto run = qorv_fuzz::event_stream_decode(std::string_view(seed).substr(1), 1);
    EXPECT_FALSE(run.frames.empty());
  }
}

}  // namespace
