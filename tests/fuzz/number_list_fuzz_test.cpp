// Drives the number-list fuzz entry with random and mutated inputs, since the build has no
// libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/number_list_fuzz.cpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "tests/fuzz/fuzz_seeds.hpp"

namespace {

TEST(NumberListFuzz, RandomAndMutatedInputsAgreeWithTheJsonLibrary) {
  const std::vector<std::string> seeds = fuzz_seeds::seeds("number_list");
  ASSERT_FALSE(seeds.empty());
  const std::string alphabet = "[],.-+eE0123456789 \t\n\"x";
  std::mt19937 rng(11);
  auto run = [](const std::string& input) {
    qorv_fuzz::number_list_one_input(reinterpret_cast<const std::uint8_t*>(input.data()),
                                     input.size());
  };
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      // Random text from the grammar's own characters, mostly inside one array.
      input = std::string(1, static_cast<char>(rng() & 0xFF)) + "[";
      for (std::size_t n = rng() % 60; n > 0; --n)
        input.push_back(alphabet[rng() % alphabet.size()]);
      if (rng() % 4 != 0) input.push_back(']');
    } else {
      input = seeds[rng() % seeds.size()];
      for (int m = rng() % 6; m >= 0; --m) {
        const std::size_t at = input.size() < 2 ? 1 : 1 + rng() % (input.size() - 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            if (at < input.size()) input[at] = c;
            break;
          case 1:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(std::min(at, input.size())),
                         c);
            break;
          case 2:
            if (at < input.size()) input.erase(at, 1);
            break;
        }
      }
    }
    run(input);
  }
  // Many exactly-rounded decimals: random doubles printed with 17 digits and with the
  // shortest form must come back unchanged.
  std::string many = std::string(1, '\0') + "[";
  for (int i = 0; i < 2000; ++i) {
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    char buf[40];
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.9g",
                  std::ldexp(d(rng), -static_cast<int>(rng() % 40)));
    many += (i ? "," : "") + std::string(buf);
  }
  run(many + "]");
}

}  // namespace
