// Fuzz entry for the Chat Completions stream assembly: each input line that is JSON is one
// chunk. Whatever the chunks hold, the assembler ends with an output or with one of the
// SDK's own errors (a bad tool call, an embedded provider error), never a crash or another
// exception. The first input byte switches thinking on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/stream.hpp"

namespace qorv_fuzz {

inline int chat_completions_stream_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qorv_inference;
  if (size == 0) return 0;
  const bool thinking = (data[0] & 1) != 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::vector<qorv_core::Json> chunks;
  for (std::string line; std::getline(in, line);) {
    qorv_core::Json chunk = qorv_core::json_parse_or_discarded(line);
    if (!chunk.is_discarded()) chunks.push_back(std::move(chunk));
  }

  lm_invoker::openai_chat_completions::OutputSettings settings;
  settings.thinking_enabled = thinking;
  lm_invoker::openai_chat_completions::OutputMapper mapper(std::move(settings));
  lm_invoker::openai_chat_completions::ChatCompletionsStreamAssembler assembler(mapper);
  try {
    for (const auto& chunk : chunks) {
      auto step = assembler.feed(chunk);
      if (step.error) std::rethrow_exception(step.error);
    }
    auto end = assembler.finish();
    (void)end;
  } catch (const qorv_core::Exception&) {
    // The SDK's own errors are the documented outcomes of bad chunks.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::chat_completions_stream_one_input(data, size);
}
#endif
