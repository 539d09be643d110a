// The driver of the stream fuzz entries without libFuzzer: each recorded stream of a fixture
// folder, then seeded mutations of it that put values of other JSON kinds where the stream
// has a field, flip bytes and (when asked) drop or repeat whole event lines.
//
//   const auto seeds = fuzz_seeds::seeds("anthropic_stream");
//   stream_mutation::run_mutations(seeds, qorv_fuzz::anthropic_stream_one_input, true);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_seeds.hpp"

namespace stream_mutation {

// Values of other kinds put where the stream has a field: the mapping must check every kind.
inline const char* const REPLACEMENTS[] = {"null", "1",  "\"x\"", "[]", "{}",
                                           "true", "-1", "\"\"",  "[1]"};

using OneInput = int (*)(const std::uint8_t* data, std::size_t size);

// Every seed must pass as recorded; then 300 mutations of each are run through `one_input`,
// which aborts on a fault. `line_edits`: also lose or repeat event lines (a stop without its
// start, a second start).
inline void run_mutations(const std::vector<std::string>& seeds, OneInput one_input,
                          bool line_edits) {
  std::mt19937 rng(11);
  for (const std::string& seed : seeds) {
    ASSERT_EQ(one_input(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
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
      if (line_edits && round % 7 == 0) {
        std::size_t from = input.find('\n', rng() % input.size());
        std::size_t to = from == std::string::npos ? from : input.find('\n', from + 1);
        if (to != std::string::npos) {
          const std::string line = input.substr(from, to - from);
          if (round % 2 == 0) {
            input.erase(from, to - from);
          } else {
            input.insert(to, line);
          }
        }
      }
      one_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
}

// Every seed once with each first byte, the byte the cut entries choose their cuts from, so
// the cuts fall all over the recorded fragments.
inline void run_every_first_byte(std::vector<std::string> seeds, OneInput one_input) {
  for (std::string& seed : seeds) {
    ASSERT_FALSE(seed.empty());
    for (int first = 0; first < 256; ++first) {
      seed[0] = static_cast<char>(first);
      ASSERT_EQ(one_input(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
    }
  }
}

}  // namespace stream_mutation
