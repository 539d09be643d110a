// Fuzz entry for the Google Gen AI stream mapping: each input line that is JSON is one
// response chunk, the first byte chooses the cuts (its lowest bits switch thinking and the
// tools on). It must never crash, refuse only with the SDK's own errors, and give the same
// output and events when an answer text part comes cut in two parts.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qorv_inference/lm_invoker/google/output.hpp"
#include "tests/fuzz/stream_cuts.hpp"

namespace qorv_fuzz {

// Each part that is a text alone becomes two text parts, in place.
inline std::vector<qorv_core::Json> google_cut_chunks(std::vector<qorv_core::Json> chunks,
                                                     Cuts& cuts) {
  using qorv_core::Json;
  static const Json::json_pointer TEXT("/text");
  for (Json& chunk : chunks) {
    if (!chunk.is_object() || !chunk.contains("candidates") || !chunk["candidates"].is_array()) {
      continue;
    }
    for (Json& candidate : chunk["candidates"]) {
      if (!candidate.is_object() || !candidate.contains("content") ||
          !candidate["content"].is_object() || !candidate["content"].contains("parts") ||
          !candidate["content"]["parts"].is_array()) {
        continue;
      }
      Json parts = Json::array();
      for (const Json& part : candidate["content"]["parts"]) {
        Json head, tail;
        if (part.is_object() && part.size() == 1 && cut_string(part, TEXT, cuts, head, tail)) {
          parts.push_back(std::move(head));
          parts.push_back(std::move(tail));
        } else {
          parts.push_back(part);
        }
      }
      candidate["content"]["parts"] = std::move(parts);
    }
  }
  return chunks;
}

inline int google_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace google = qorv_inference::lm_invoker::google;
  if (size == 0) return 0;
  Cuts cuts(data[0]);
  google::OutputSettings settings{.has_tools = (data[0] & 2) != 0,
                                  .thinking_enabled = (data[0] & 1) != 0};
  const auto chunks =
      json_lines(std::string_view(reinterpret_cast<const char*>(data), size).substr(1));
  google::StreamAssembler whole(settings), cut(settings);
  expect_same(assemble(whole, chunks), assemble(cut, google_cut_chunks(chunks, cuts)));
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::google_stream_one_input(data, size);
}
#endif
