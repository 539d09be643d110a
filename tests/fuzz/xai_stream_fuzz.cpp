// Fuzz entry for the xAI chat stream assembly: each input line that is JSON is one
// GetChatCompletionChunk in its JSON form, the first byte chooses the cuts (its lowest bit
// switches thinking on). It must never crash, refuse only with the SDK's own errors, and give
// the same output and events when the content, reasoning and tool argument fragments come
// cut in two.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qorv_inference/lm_invoker/xai/stream.hpp"
#include "tests/fuzz/stream_cuts.hpp"

namespace qorv_fuzz {

// A chunk of one output whose delta holds one fragment (a role beside it goes with the
// first piece), and no usage or citations, comes as two chunks.
inline std::vector<qorv_core::Json> xai_cut_chunks(const std::vector<qorv_core::Json>& chunks,
                                                  Cuts& cuts) {
  using Pointer = qorv_core::Json::json_pointer;
  std::vector<qorv_core::Json> out;
  for (const qorv_core::Json& chunk : chunks) {
    qorv_core::Json head, tail;
    // Usage and citations would count twice; an id or a model name may come with any chunk.
    bool lone = chunk.is_object() && !chunk.contains("usage") && !chunk.contains("citations") &&
                chunk.contains("outputs") &&
                chunk["outputs"].is_array() && chunk["outputs"].size() == 1;
    const qorv_core::Json* output = lone ? &chunk["outputs"][0] : nullptr;
    lone = lone && output->is_object() && output->contains("delta") &&
           output->size() == 1 + (output->contains("index") ? 1 : 0) &&
           (*output)["delta"].is_object();
    const qorv_core::Json* delta = lone ? &(*output)["delta"] : nullptr;
    lone = lone && delta->size() == 1 + (delta->contains("role") ? 1 : 0);
    // Only the caller's own calls come in pieces; a server-side call is whole.
    const bool one_call = lone && delta->contains("tool_calls") &&
                          (*delta)["tool_calls"].is_array() && (*delta)["tool_calls"].size() == 1 &&
                          (*delta)["tool_calls"][0].is_object() &&
                          (*delta)["tool_calls"][0].value("type", qorv_core::Json()) ==
                              "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL";
    if (lone && (cut_string(chunk, Pointer("/outputs/0/delta/content"), cuts, head, tail) ||
                 cut_string(chunk, Pointer("/outputs/0/delta/reasoning_content"), cuts, head,
                            tail) ||
                 (one_call && cut_string(chunk, Pointer("/outputs/0/delta/tool_calls/0/function/arguments"),
                                         cuts, head, tail)))) {
      tail["outputs"][0]["delta"].erase("role");
      out.push_back(std::move(head));
      out.push_back(std::move(tail));
    } else {
      out.push_back(chunk);
    }
  }
  return out;
}

inline int xai_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace xai = qorv_inference::lm_invoker::xai;
  if (size == 0) return 0;
  Cuts cuts(data[0]);
  xai::OutputSettings settings;
  settings.thinking_enabled = (data[0] & 1) != 0;
  settings.has_tools = true;
  settings.tool_names = {"get_weather", "get_time"};
  const auto chunks =
      json_lines(std::string_view(reinterpret_cast<const char*>(data), size).substr(1));
  xai::StreamAssembler whole(settings), cut(settings);
  expect_same(assemble(whole, chunks), assemble(cut, xai_cut_chunks(chunks, cuts)));
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::xai_stream_one_input(data, size);
}
#endif
