// Drives the SSE fuzz entry with a bounded set of random and mutated inputs, since the build
// has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/sse_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/fuzz/fuzz_seeds.hpp"
#include "tests/testing/paths.hpp"

using namespace std::string_literals;
namespace {

TEST(SseFuzz, RandomAndMutatedInputsNeverCrash) {
  const std::vector<std::string> seeds = fuzz_seeds::seeds("sse");
  ASSERT_FALSE(seeds.empty());
  // The `s` suffix keeps the trailing NUL in the alphabet; a plain literal would end at it.
  const std::string alphabet = "data:eventidretry \r\n\r\n::\xEF\xBB\xBF\xC3\xA9\xF0\x9F\xFF\0"s;
  std::mt19937 rng(7);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    if (round % 3 == 0) {
      // Random text from the parser's own vocabulary.
      std::size_t n = rng() % 300;
      for (std::size_t i = 0; i < n; ++i) input.push_back(alphabet[rng() % alphabet.size()]);
      // The entry takes its chunk size from this first byte, so the random text itself starts at
      // the second.
      input.insert(input.begin(), byte());
    } else {
      input = seeds[rng() % seeds.size()];
      // Counting down to zero inclusive gives one to eight edits, so no seed runs unmodified.
      for (int m = rng() % 8; m >= 0; --m) {
        std::size_t at = input.empty() ? 0 : rng() % input.size();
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
            // Repeats a prefix, possibly the whole input, so a few such edits can multiply its
            // length.
            input.insert(at, input.substr(0, rng() % (input.size() + 1)));
            break;
        }
      }
    }
    // No result is checked here: a split-dependent parse traps inside the entry and kills the test
    // process.
    qorv_fuzz::sse_one_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  // Large inputs reach the size limit.
  std::string big =
      "\x04"
      "data: " +
      std::string(10000, 'x') + "\n\n";
  // First byte 4 gives chunks of 4 % 17 + 1 = 5 bytes, and the 10000-byte value exceeds the
  // entry's 4096-byte event limit.
  qorv_fuzz::sse_one_input(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
}

}  // namespace
