// Drives the lenient JSON and think-tag fuzz entries with bounded random and mutated inputs,
// since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "tests/fuzz/json_lenient_fuzz.cpp"
#include "tests/fuzz/think_tag_fuzz.cpp"
#include "tests/fuzz/fuzz_seeds.hpp"
#include "tests/testing/paths.hpp"

using namespace std::string_literals;
namespace {

// Feeds one entry 3000 inputs: every third is a random byte followed by up to 119 bytes of the
// alphabet, the others are corpus seeds with one to six edits. The corpus must not be empty, since
// a seed is picked by remainder of its size. The entry's return value is ignored, so a failure
// shows only when the entry itself stops the process or throws. Both tests below differ just in
// corpus, alphabet and entry.
void drive(const std::string& corpus, const std::string& alphabet,
           const std::function<int(const std::uint8_t*, std::size_t)>& entry) {
  const auto corpus_seeds = fuzz_seeds::seeds(corpus);
  ASSERT_FALSE(corpus_seeds.empty());
  std::mt19937 rng(11);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    if (round % 3 == 0) {
      const std::size_t n = rng() % 120;
      input.push_back(byte());
      for (std::size_t i = 0; i < n; ++i) input.push_back(alphabet[rng() % alphabet.size()]);
    } else {
      input = corpus_seeds[rng() % corpus_seeds.size()];
      for (int m = rng() % 6; m >= 0; --m) {
        const std::size_t at = input.empty() ? 0 : rng() % input.size();
        switch (rng() % 4) {
          case 0:
            if (!input.empty()) input[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            input.insert(input.begin() + at, alphabet[rng() % alphabet.size()]);
            break;
          case 2:
            if (!input.empty()) input.erase(at, 1);
            break;
          case 3:
            // Copies a prefix of the input into itself, at most doubling it; the + 1 allows the
            // whole text and avoids a remainder by zero when it is empty.
            input.insert(at, input.substr(0, rng() % (input.size() + 1)));
            break;
        }
      }
    }
    entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

TEST(JsonLenientFuzz, NeverCrashesAndAgreesWithTheStrictReader) {
  // The s suffix keeps the closing NUL in the alphabet, which a plain literal would lose.
  drive("json_lenient", "{}[],:'\"\\/ \n\t*0123456789.eE+-truefalsnNoTFIyiu\xC3\xA9\xFF\0"s,
        qorv_fuzz::json_lenient_one_input);
}

TEST(ThinkTagFuzz, StreamedBlocksMatchTheFinishedOutput) {
  drive("think_tag", "<think></think>ab \n\xC3\xA9"s, qorv_fuzz::think_tag_one_input);
}

}  // namespace
