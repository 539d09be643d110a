// Recorded provider responses for tests: whole bodies (NAME.json) and streams written one
// payload per line (NAME.chunks.txt), framed here as Server-Sent Events.
//
//   Json body = qorv_testing::fixture_json("openai_chat_completions/text.json");
//   std::string sse = qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt");
//   auto cuts = qorv_testing::random_cuts(sse.size(), seed, 12);
#pragma once

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "tests/testing/paths.hpp"

namespace qorv_testing {

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(fixtures_dir() + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline qorv_core::Json fixture_json(const std::string& relative) {
  return qorv_core::Json::parse(read_fixture(relative));
}

// The non-empty lines of a chunks file.
inline std::vector<std::string> fixture_chunks(const std::string& relative) {
  std::istringstream in(read_fixture(relative));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "data: <payload>\n\n" per payload, then the "data: [DONE]" end line when `done`.
inline std::string sse_of(const std::vector<std::string>& payloads, bool done = true) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

inline std::string chunks_sse(const std::string& relative, bool done = true) {
  return sse_of(fixture_chunks(relative), done);
}

// `count` distinct cut offsets in (0, size), sorted; anywhere, inside UTF-8 sequences too.
inline std::vector<std::size_t> random_cuts(std::size_t size, unsigned seed, std::size_t count) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> cuts;
  if (size < 2) return cuts;
  std::uniform_int_distribution<std::size_t> pick(1, size - 1);
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(pick(rng));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace qorv_testing
