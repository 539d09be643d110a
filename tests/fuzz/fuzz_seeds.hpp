// The seed corpora of the fuzz entries (tests/fixtures/fuzz/NAME/), shared with a libFuzzer
// build, read by the drivers that run without it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/testing/paths.hpp"

namespace fuzz_seeds {

// Every file of the corpus folder `corpus`, in content order.
inline std::vector<std::string> seeds(const std::string& corpus) {
  std::vector<std::string> out;
  for (const auto& e :
       std::filesystem::directory_iterator(qorv_testing::fixtures_dir() + "/fuzz/" + corpus)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fuzz_seeds
