// What every cut entry's test checks before anything else: the cuts reach the recorded
// fragments, since a stream the cuts never change compares a run with itself. For all seeds
// but `uncut` (those with no fragment at all), some first byte cuts one.
//
//   const auto seeds = fuzz_seeds::seeds("bedrock_stream");
//   qorv_fuzz::expect_cuts_reach_seeds(seeds, qorv_fuzz::bedrock_cut_events);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/stream_cuts.hpp"

namespace qorv_fuzz {

template <typename CutItems>
void expect_cuts_reach_seeds(const std::vector<std::string>& seeds, CutItems cut_items,
                             std::size_t uncut = 0) {
  std::size_t cut = 0;
  for (const std::string& seed : seeds) {
    const auto items = json_lines(std::string_view(seed).substr(1));
    for (int first = 0; first < 256; ++first) {
      Cuts cuts(static_cast<std::uint8_t>(first));
      if (cut_items(items, cuts) != items) {
        ++cut;
        break;
      }
    }
  }
  EXPECT_EQ(cut, seeds.size() - uncut) << "seeds the cuts never reach";
}

}  // namespace qorv_fuzz
