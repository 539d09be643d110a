// Recorded provider responses for tests: whole bodies (NAME.json), the request a provider
// must receive (NAME.request.json) and streams written one payload per line
// (NAME.chunks.txt), framed here as Server-Sent Events; bodies a test answers with by case
// name sit in one file of named entries (answers.json, errors.json). In a chunks file a line
// "event: <name>" names the event of the payload line after it (streams whose events are
// named), and a last line "[DONE]" is the stream's own end line.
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
#include <string_view>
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

// One named body of a file that holds a test's bodies by case name (answers.json,
// errors.json), as the JSON text a server sends.
inline std::string fixture_body(const std::string& relative, const std::string& name) {
  return fixture_json(relative).at(name).dump();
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

// One event per payload: "event: <name>\n" when a line "event: <name>" came before it, then
// "data: <payload>\n\n"; then the "data: [DONE]" end line when `done` and the lines do not
// end with their own "[DONE]".
inline std::string sse_of(const std::vector<std::string>& lines, bool done = true) {
  static constexpr std::string_view EVENT = "event: ";
  std::string out;
  bool ended = false;
  for (const auto& line : lines) {
    if (line.rfind(EVENT, 0) == 0) {
      out += line + "\n";
      continue;
    }
    out += "data: " + line + "\n\n";
    ended = line == "[DONE]";
  }
  if (done && !ended) out += "data: [DONE]\n\n";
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
