// Fuzz entry for the LangChain bridge's stream assembly: each input line that is a JSON
// mapping is one AI message chunk in its data form (what the bridge's source gives: its
// members of the kinds AIMessage declares, what they hold anything), the
// first byte chooses the cuts. It must never crash, refuse only with the SDK's own errors,
// and add up to the same message, events and output when the texts and tool-call argument
// fragments come cut in two.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_inference/lm_invoker/langchain/stream.hpp"
#include "tests/fuzz/stream_cuts.hpp"

namespace qorv_fuzz {

// A chunk's text (or its one text part's) comes in two chunks, the second holding the rest
// of the text alone; else a chunk's one tool-call fragment with an index comes in two, the
// second holding the rest of the arguments under the same index.
inline std::vector<qorv_core::Json> langchain_cut_chunks(const std::vector<qorv_core::Json>& chunks,
                                                        Cuts& cuts) {
  using Pointer = qorv_core::Json::json_pointer;
  using qorv_core::Json;
  std::vector<Json> out;
  for (const Json& chunk : chunks) {
    Json head, tail;
    if (cut_string(chunk, Pointer("/content"), cuts, head, tail)) {
      out.push_back(std::move(head));
      out.push_back(Json{{"type", "ai"}, {"content", tail["content"]}});
      continue;
    }
    const Json* content = chunk.contains("content") ? &chunk["content"] : nullptr;
    // A list of one text part only: the sum joins a text part to the text part before it, but
    // the first chunk's own parts are kept as they came, so cutting a first chunk of several
    // parts would change the parts' split, not the text.
    if (content != nullptr && content->is_array() && content->size() == 1 &&
        (*content)[0].is_object() && (*content)[0].size() == 2 &&
        (*content)[0].value("type", Json()) == "text" &&
        cut_string(chunk, Pointer("/content/0/text"), cuts, head, tail)) {
      // The head ends at the cut; the rest of the part and the parts after it follow.
      head["content"] = Json::array({head["content"][0]});
      out.push_back(std::move(head));
      out.push_back(Json{{"type", "ai"}, {"content", tail["content"]}});
      continue;
    }
    const Json* fragments = chunk.contains("tool_call_chunks") ? &chunk["tool_call_chunks"] : nullptr;
    if (fragments != nullptr && fragments->is_array() && fragments->size() == 1 &&
        (*fragments)[0].is_object() && (*fragments)[0].contains("index") &&
        !(*fragments)[0]["index"].is_null() &&
        cut_string(chunk, Pointer("/tool_call_chunks/0/args"), cuts, head, tail)) {
      out.push_back(std::move(head));
      out.push_back(Json{{"type", "ai"},
                         {"content", ""},
                         {"tool_call_chunks",
                          Json::array({Json{{"index", tail["tool_call_chunks"][0]["index"]},
                                            {"args", tail["tool_call_chunks"][0]["args"]}}})}});
      continue;
    }
    out.push_back(chunk);
  }
  return out;
}

inline int langchain_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace lm = qorv_inference::lm_invoker;
  namespace lc = qorv_inference::utils::langchain;
  if (size == 0) return 0;
  Cuts cuts(data[0]);
  std::vector<qorv_core::Json> chunks;
  for (qorv_core::Json& chunk :
       json_lines(std::string_view(reinterpret_cast<const char*>(data), size).substr(1))) {
    if (!chunk.is_object()) continue;
    // The source gives the data form of an AIMessage, whose members keep their declared
    // kinds; what they hold is anything.
    for (auto [key, kind] : {std::pair{"tool_calls", qorv_core::Json::value_t::array},
                             std::pair{"tool_call_chunks", qorv_core::Json::value_t::array},
                             std::pair{"usage_metadata", qorv_core::Json::value_t::object},
                             std::pair{"response_metadata", qorv_core::Json::value_t::object}}) {
      if (chunk.contains(key) && chunk[key].type() != kind && !chunk[key].is_null()) {
        chunk.erase(key);
      }
    }
    if (chunk.contains("response_metadata") && chunk["response_metadata"].is_null()) {
      chunk.erase("response_metadata");
    }
    if (chunk.contains("content") && !chunk["content"].is_string() &&
        !chunk["content"].is_array()) {
      chunk.erase("content");
    }
    chunks.push_back(std::move(chunk));
  }
  // The output holds the whole message, so the sum itself is compared.
  auto map_output = [](const lc::AIMessage& message) {
    qorv_inference::schema::LMOutput output;
    std::string text = lc::content_text(message.content);
    if (!text.empty()) output.add_text(std::move(text));
    output.metadata["message"] = lc::ai_message_to_json(message);
    return output;
  };
  lm::langchain::LangChainStreamAssembler whole(map_output), cut(map_output);
  expect_same(assemble(whole, chunks), assemble(cut, langchain_cut_chunks(chunks, cuts)));
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::langchain_stream_one_input(data, size);
}
#endif
