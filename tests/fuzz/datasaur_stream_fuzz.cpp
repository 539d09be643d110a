// Fuzz entry for the Datasaur stream assembly: each input line that is JSON is one chunk, the
// first byte chooses the cuts (its lowest bit asks for citations). It must never crash,
// refuse only with the SDK's own errors, and give the same output and events when the text
// deltas come cut in two.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qorv_inference/lm_invoker/datasaur/stream.hpp"
#include "tests/fuzz/stream_cuts.hpp"

namespace qorv_fuzz {

// A chunk of one choice whose delta holds a text (a role beside it goes with the first
// piece), with no usage, finish reason or contexts, comes as two chunks.
inline std::vector<qorv_core::Json> datasaur_cut_chunks(const std::vector<qorv_core::Json>& chunks,
                                                       Cuts& cuts) {
  using Pointer = qorv_core::Json::json_pointer;
  auto empty = [](const qorv_core::Json& chunk, const char* key) {
    return !chunk.contains(key) || chunk[key].is_null();
  };
  std::vector<qorv_core::Json> out;
  for (const qorv_core::Json& chunk : chunks) {
    qorv_core::Json head, tail;
    bool lone = chunk.is_object() && empty(chunk, "usage") && empty(chunk, "contexts") &&
                empty(chunk, "error") && chunk.contains("choices") &&
                chunk["choices"].is_array() && chunk["choices"].size() == 1;
    const qorv_core::Json* choice = lone ? &chunk["choices"][0] : nullptr;
    lone = lone && choice->is_object() && empty(*choice, "finish_reason") &&
           choice->contains("delta") && (*choice)["delta"].is_object() &&
           (*choice)["delta"].size() == 1 + ((*choice)["delta"].contains("role") ? 1 : 0);
    if (lone && cut_string(chunk, Pointer("/choices/0/delta/content"), cuts, head, tail)) {
      tail["choices"][0]["delta"].erase("role");
      out.push_back(std::move(head));
      out.push_back(std::move(tail));
    } else {
      out.push_back(chunk);
    }
  }
  return out;
}

inline int datasaur_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace datasaur = qorv_inference::lm_invoker::datasaur;
  if (size == 0) return 0;
  Cuts cuts(data[0]);
  const bool citations = (data[0] & 1) != 0;
  const auto chunks =
      json_lines(std::string_view(reinterpret_cast<const char*>(data), size).substr(1));
  datasaur::DatasaurOutputMapper mapper({}, citations);
  datasaur::DatasaurStreamAssembler whole(mapper), cut(mapper);
  expect_same(assemble(whole, chunks), assemble(cut, datasaur_cut_chunks(chunks, cuts)));
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::datasaur_stream_one_input(data, size);
}
#endif
