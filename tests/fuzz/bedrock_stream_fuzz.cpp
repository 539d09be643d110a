// Fuzz entry for the Bedrock ConverseStream assembly: each input line that is JSON is one
// event, the first byte chooses the cuts. It must never crash, refuse only with the SDK's
// own errors, and give the same output and events when the text and tool input fragments
// come cut in two.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qorv_inference/lm_invoker/bedrock/stream.hpp"
#include "tests/fuzz/stream_cuts.hpp"

namespace qorv_fuzz {

// A delta event that holds one fragment and nothing else, as the service sends them, comes
// as two events.
inline std::vector<qorv_core::Json> bedrock_cut_events(const std::vector<qorv_core::Json>& events,
                                                      Cuts& cuts) {
  using Pointer = qorv_core::Json::json_pointer;
  static const Pointer DELTA("/contentBlockDelta/delta");
  std::vector<qorv_core::Json> out;
  for (const qorv_core::Json& event : events) {
    qorv_core::Json head, tail;
    const bool lone = event.is_object() && event.size() == 1 && event.contains(DELTA) &&
                      event.at(DELTA).is_object() && event.at(DELTA).size() == 1;
    if (lone && (cut_string(event, Pointer("/contentBlockDelta/delta/text"), cuts, head, tail) ||
                 cut_string(event, Pointer("/contentBlockDelta/delta/toolUse/input"), cuts, head,
                            tail))) {
      out.push_back(std::move(head));
      out.push_back(std::move(tail));
    } else {
      out.push_back(event);
    }
  }
  return out;
}

inline int bedrock_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace bedrock = qorv_inference::lm_invoker::bedrock;
  if (size == 0) return 0;
  Cuts cuts(data[0]);
  const auto events = json_lines(std::string_view(reinterpret_cast<const char*>(data), size).substr(1));
  bedrock::StreamAssembler whole, cut;
  expect_same(assemble(whole, events), assemble(cut, bedrock_cut_events(events, cuts)));
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::bedrock_stream_one_input(data, size);
}
#endif
