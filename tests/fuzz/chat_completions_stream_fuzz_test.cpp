// Drives the Chat Completions stream fuzz entry with its seeds and with seeded mutations that
// swap values for other JSON kinds (null, numbers, texts, lists, mappings), since the build
// has no libFuzzer. Any exception other than the SDK's own aborts.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/chat_completions_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/fuzz/fuzz_seeds.hpp"
#include "tests/testing/paths.hpp"

namespace chat_completions_stream_fuzz_test {

qorv_core::Json other_kind(std::mt19937& rng) {
  switch (rng() % 7) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<std::int64_t>(rng() % 5) - 1;
    case 2:
      return "";
    case 3:
      return "{\"x\": 1}";
    case 4:
      return qorv_core::Json::array({1, "a"});
    case 5:
      return qorv_core::Json::object();
    default:
      return true;
  }
}

void mutate(qorv_core::Json& node, std::mt19937& rng) {
  if (node.is_object() || node.is_array()) {
    for (auto& child : node) {
      if (rng() % 6 == 0) {
        child = other_kind(rng);
      } else {
        mutate(child, rng);
      }
    }
  }
}

TEST(ChatCompletionsStreamFuzz, SeedsAndMutationsNeverCrash) {
  std::mt19937 rng(20261217);
  for (const auto& seed : fuzz_seeds::seeds("chat_completions_stream")) {
    for (std::uint8_t flag : {0, 1}) {
      std::string input = seed;
      input[0] = static_cast<char>(flag);
      qorv_fuzz::chat_completions_stream_one_input(
          reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    for (int round = 0; round < 60; ++round) {
      std::string input(1, static_cast<char>(rng() & 1));
      std::istringstream lines(seed.substr(1));
      for (std::string line; std::getline(lines, line);) {
        qorv_core::Json chunk = qorv_core::json_parse_or_discarded(line);
        if (chunk.is_discarded()) continue;
        mutate(chunk, rng);
        input += chunk.dump() + "\n";
      }
      qorv_fuzz::chat_completions_stream_one_input(
          reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace chat_completions_stream_fuzz_test
