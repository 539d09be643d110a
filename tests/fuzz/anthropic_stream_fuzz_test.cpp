// Drives the Anthropic stream fuzz entry with recorded streams, mutated byte by byte and line by
// line, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/anthropic_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/testing/paths.hpp"

namespace anthropic_stream_fuzz_test {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& e :
       std::filesystem::directory_iterator(qorv_testing::fixtures_dir() + "/fuzz/anthropic_stream")) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Values of other kinds put where the stream has a field: the mapping must check every kind.
const char* const REPLACEMENTS[] = {"null", "1", "\"x\"", "[]", "{}", "true", "-1", "\"\"", "[1]"};

TEST(AnthropicStreamFuzz, MutatedStreamsNeverCrash) {
  std::mt19937 rng(11);
  for (const std::string& seed : seeds()) {
    ASSERT_EQ(qorv_fuzz::anthropic_stream_one_input(reinterpret_cast<const std::uint8_t*>(seed.data()),
                                                 seed.size()),
              0);
    for (int round = 0; round < 300; ++round) {
      std::string input = seed;
      // Replace the value after a random ':' with a value of another kind.
      for (int k = 0; k < 4; ++k) {
        std::size_t colon = input.find(':', rng() % input.size());
        if (colon == std::string::npos) continue;
        std::size_t end = input.find_first_of(",}", colon + 1);
        if (end == std::string::npos) continue;
        input.replace(colon + 1, end - colon - 1, REPLACEMENTS[rng() % std::size(REPLACEMENTS)]);
      }
      if (round % 5 == 0) input[rng() % input.size()] = static_cast<char>(rng() & 0xFF);
      // Events lost or repeated: a stop without its start, a second message start.
      if (round % 7 == 0) {
        std::size_t from = input.find('\n', rng() % input.size());
        std::size_t to = from == std::string::npos ? from : input.find('\n', from + 1);
        if (to != std::string::npos) {
          const std::string line = input.substr(from, to - from);
          if (round % 2 == 0) input.erase(from, to - from); else input.insert(to, line);
        }
      }
      qorv_fuzz::anthropic_stream_one_input(reinterpret_cast<const std::uint8_t*>(input.data()),
                                         input.size());
    }
  }
}

}  // namespace anthropic_stream_fuzz_test
