/*
 * Passes a finished output or a stream event through a list of transformers, in order, each
 * working on what the one before it returned. For events the chain calls transform_event, not the
 * transformers' own emit, so its own emitter receives what leaves the last stage. The first-chunk
 * callback is independent of both paths.
 */
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/output_transformer/output_transformer_config.hpp"

namespace qorv_inference::output_transformer {

OutputTransformerChain::OutputTransformerChain(
    std::vector<std::shared_ptr<BaseOutputTransformer>> transformers_,
    EventEmitterPtr event_emitter_, FirstChunkCallback first_chunk_callback)
    : transformers(std::move(transformers_)),
      event_emitter(std::move(event_emitter_)),
      _first_chunk_callback(std::move(first_chunk_callback)) {}

OutputTransformerChain OutputTransformerChain::from_configs(
    const std::vector<OutputTransformerConfig>& configs, EventEmitterPtr event_emitter,
    FirstChunkCallback first_chunk_callback) {
  std::vector<std::shared_ptr<BaseOutputTransformer>> built;
  built.reserve(configs.size());
  for (const auto& config : configs) built.push_back(config.build());
  return OutputTransformerChain(std::move(built), std::move(event_emitter),
                                std::move(first_chunk_callback));
}

LMOutput& OutputTransformerChain::transform(LMOutput& output) {
  LMOutput* current = &output;
  for (const auto& t : transformers) current = &t->transform(*current);
  return *current;
}

qorv_core::Task<void> OutputTransformerChain::emit(qorv_core::Event event) {
  if (!event_emitter) throw qorv_core::ValueError(std::string(NO_EMITTER_MESSAGE));
  // Keep the emitter alive across the awaits even if the chain's field is replaced.
  const EventEmitterPtr emitter = event_emitter;
  if (transformers.empty()) {
    co_await emitter->emit(std::move(event));
    co_return;
  }
  std::vector<qorv_core::Event> current;
  current.push_back(std::move(event));
  for (const auto& t : transformers) {
    if (current.empty()) break;
    std::vector<qorv_core::Event> next;
    for (const auto& e : current) {
      // If the first stage splits an event in two, the second stage is called twice, in that
      // order.
      for (auto& produced : t->transform_event(e)) next.push_back(std::move(produced));
    }
    current = std::move(next);
  }
  // Emission starts after the last stage has finished, so a transformer that throws leaves nothing
  // of this event emitted.
  for (auto& e : current) co_await emitter->emit(std::move(e));
}

void OutputTransformerChain::mark_first_chunk() {
  if (!_first_chunk_callback) return;
  // Taken out of the field before the call, so a callback that throws or re-enters this method is
  // not run again.
  FirstChunkCallback callback = std::move(_first_chunk_callback);
  // A moved-from std::function is in an unspecified state; the null makes the test above reliable.
  _first_chunk_callback = nullptr;
  callback();
}

}  // namespace qorv_inference::output_transformer
