// Fuzz entry for the OpenAI Responses stream assembly and output mapping: each input line is
// one event payload. It must never crash, and must refuse only with the SDK's own errors (a
// type error of the JSON library would mean a field read without checking its kind).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "qorv_inference/lm_invoker/openai/stream.hpp"
#include "tests/fuzz/event_lines.hpp"

namespace qorv_fuzz {

inline int openai_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace openai = qorv_inference::lm_invoker::openai;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  openai::StreamAssembler assembler;
  openai::OutputSettings settings{.has_tools = true, .thinking_enabled = true};
  for_each_event_line(input, [&](const qorv_core::Json& event) {
    try {
      openai::StreamStep step = assembler.feed(event);
      if (step.final_response) {
        qorv_inference::schema::LMOutput output;
        const qorv_core::Json& items = openai::get_value(*step.final_response, "output");
        if (items.is_array()) {
          for (const auto& item : items) openai::process_item(item, output, settings);
        }
        openai::process_analytics(*step.final_response, output);
      }
    } catch (const nlohmann::json::exception&) {
      __builtin_trap();
    } catch (const qorv_core::Exception&) {
      // The SDK's own refusals, ProviderError and the embedded errors included.
    }
  });
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::openai_stream_one_input(data, size);
}
#endif
