// The driver of the stream fuzz entries without libFuzzer: each recorded stream of a fixture
// folder, then seeded mutations of it that put values of other JSON kinds where the stream
// has a field, flip bytes and (when asked) drop or repeat whole event lines; or that put
// them at any depth of the parsed events.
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

#include "qorv_core/json.hpp"
#include "qorv_core/json_text.hpp"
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

// A value of another kind for a node of an event.
inline qorv_core::Json other_kind(std::mt19937& rng) {
  switch (rng() % 9) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<std::int64_t>(rng() % 5) - 1;
    case 2:
      return "";
    case 3:
      return "x";
    case 4:
      return qorv_core::Json::array({1, "a"});
    case 5:
      return qorv_core::Json::object();
    case 6:
      return 1.5;
    case 7:
      return "{\"x\": 1}";  // a text that reads as JSON, for readers that parse nested texts
    default:
      return true;
  }
}

inline void mutate_tree(qorv_core::Json& node, std::mt19937& rng) {
  if (!node.is_object() && !node.is_array()) return;
  for (auto& child : node) {
    if (rng() % 7 == 0) {
      child = other_kind(rng);
    } else {
      mutate_tree(child, rng);
    }
  }
}

// Each seed's first byte and event lines, 200 times with nodes at any depth (list items
// and nested mappings too) replaced by values of other kinds.
inline void run_tree_mutations(const std::vector<std::string>& seeds, OneInput one_input) {
  std::mt19937 rng(20261227);
  for (const std::string& seed : seeds) {
    ASSERT_FALSE(seed.empty());
    for (int round = 0; round < 200; ++round) {
      std::string input = seed.substr(0, 1) + "\n";
      std::size_t at = 1;
      while (at < seed.size()) {
        std::size_t end = seed.find('\n', at);
        if (end == std::string::npos) end = seed.size();
        qorv_core::Json event = qorv_core::json_parse_or_discarded(seed.substr(at, end - at));
        at = end + 1;
        if (event.is_discarded()) continue;
        mutate_tree(event, rng);
        input += event.dump() + "\n";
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
