// Fuzz entry for the Chat Completions stream assembly: each input line that is JSON is one
// chunk. Whatever the chunks hold, the assembler ends with an output or with one of the
// SDK's own errors (a bad tool call, an embedded provider error), never a crash or another
// exception. The first input byte switches thinking on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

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

  lm_invoker::OpenAIChatCompletionsLMInvoker::Options options;
  options.model_name = "m";
  options.api_key = qorv_core::Secret("k");
  options.thinking = thinking;
  lm_invoker::OpenAIChatCompletionsLMInvoker invoker(std::move(options));
  std::vector<std::shared_ptr<output_transformer::BaseOutputTransformer>> none;
  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  output_transformer::OutputTransformerChain chain(none, emitter);
  auto mapper = invoker._make_output_mapper();

  auto run = [&]() -> qorv_core::Task<void> {
    lm_invoker::openai_chat_completions::ChatCompletionsStreamAssembler assembler(*mapper, invoker,
                                                                                  chain);
    for (const auto& chunk : chunks) co_await assembler.on_chunk(chunk);
    schema::LMOutput output = co_await assembler.finish();
    (void)output;
  };
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const qorv_core::Exception&) {
      // The SDK's own errors are the documented outcomes of bad chunks.
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unexpected exception: %s\n", e.what());
      std::abort();
    } catch (...) {
      std::abort();
    }
  }
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::chat_completions_stream_one_input(data, size);
}
#endif
