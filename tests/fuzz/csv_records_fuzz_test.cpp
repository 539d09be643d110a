// Drives the CSV fuzz entry with random and mutated inputs, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/csv_records_fuzz.cpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/fuzz/fuzz_seeds.hpp"

namespace {

// Runs each seed unchanged, then 20000 inputs that alternate between short random texts and seeds
// with a few byte edits. A broken promise traps inside the entry and ends the process, so a normal
// return is the pass. The generator's fixed seed makes a failing round come again.
TEST(CsvRecordsFuzz, RandomAndMutatedInputsKeepTheReadersPromises) {
  const std::vector<std::string> seeds = fuzz_seeds::seeds("csv_records");
  ASSERT_FALSE(seeds.empty());
  // The NUL is appended apart because the literal would end at it. Bytes are drawn singly, so
  // broken UTF-8 sequences come up too.
  const std::string alphabet = std::string("ab,\"\r\n \xC3\xA9\xEF\xBB\xBF\xFF") + '\0';
  std::mt19937 rng(17);
  auto run = [](const std::string& input) {
    qorv_fuzz::csv_records_one_input(reinterpret_cast<const std::uint8_t*>(input.data()),
                                     input.size());
  };
  for (const auto& seed : seeds) run(seed);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      for (std::size_t n = rng() % 40; n > 0; --n) input.push_back(alphabet[rng() % alphabet.size()]);
    } else {
      input = seeds[rng() % seeds.size()];
      // Counting down through 0 gives one to six edits: a draw of 2 makes three.
      for (int m = rng() % 6; m >= 0; --m) {
        const std::size_t at = input.empty() ? 0 : rng() % input.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            if (at < input.size()) input[at] = c;
            break;
          case 1:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          case 2:
            if (at < input.size()) input.erase(at, 1);
            break;
        }
      }
    }
    run(input);
  }
}

}  // namespace
