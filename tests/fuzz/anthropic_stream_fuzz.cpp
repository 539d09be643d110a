// Fuzz entry for the Anthropic stream assembly and output mapping: each input line is one
// event payload. It must never crash, and must refuse only with the SDK's own errors (a type
// error of the JSON library would mean a field read without checking its kind).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/anthropic/stream.hpp"
#include "tests/fuzz/event_lines.hpp"

namespace qorv_fuzz {

inline int anthropic_stream_one_input(const std::uint8_t* data, std::size_t size) {
  namespace anthropic = qorv_inference::lm_invoker::anthropic;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Odd inputs run in response-schema mode, so the structured path is fuzzed too.
  anthropic::OutputSettings settings;
  if (size % 2 == 1) {
    settings.structured = [](const qorv_core::Json& value) {
      if (!value.is_object()) throw qorv_core::TypeError("not a mapping");
      return qorv_inference::schema::StructuredOutput(value);
    };
  }
  anthropic::StreamAssembler assembler(settings);
  try {
    for_each_event_line(input, [&](const qorv_core::Json& event) { assembler.feed(event); });
    // The accumulated message through the standard path as well.
    anthropic::process_standard_output(assembler.message(), settings);
    assembler.finish();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  } catch (const qorv_core::Exception&) {
    // The SDK's own refusals, ProviderError included.
  }
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::anthropic_stream_one_input(data, size);
}
#endif
