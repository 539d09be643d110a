// OutputTransformerChain: runs a model call's output transformers over its finished output
// and its stream events, and is the one object provider code emits stream events through.
//
//   #include "qorv_inference/schema/events.hpp"
//   #include "qorv_inference/output_transformer/output_transformer_config.hpp"
//   namespace ot = qorv_inference::output_transformer;
//   std::vector<ot::OutputTransformerConfig> configs;  // none: events pass as they are
//   ot::OutputTransformerChain chain = ot::OutputTransformerChain::from_configs(configs);
//   chain.mark_first_chunk();  // for every provider chunk
//   co_await chain.emit(qorv_inference::schema::ResponseEvent::content("b1", "Hi"));
//   qorv_inference::schema::LMOutput output;
//   chain.transform(output);  // the finished output, in place
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "qorv_inference/output_transformer/output_transformer.hpp"

namespace qorv_inference::output_transformer {

struct OutputTransformerConfig;

class OutputTransformerChain {
 public:
  using FirstChunkCallback = std::function<void()>;

  explicit OutputTransformerChain(std::vector<std::shared_ptr<BaseOutputTransformer>> transformers,
                                  EventEmitterPtr event_emitter = nullptr,
                                  FirstChunkCallback first_chunk_callback = {});

  // Builds every record's transformer, in order; the chain alone holds the emitter.
  static OutputTransformerChain from_configs(const std::vector<OutputTransformerConfig>& configs,
                                             EventEmitterPtr event_emitter = nullptr,
                                             FirstChunkCallback first_chunk_callback = {});

  std::vector<std::shared_ptr<BaseOutputTransformer>> transformers;
  EventEmitterPtr event_emitter;

  // Each transformer's transform in turn; the result of the last.
  LMOutput& transform(LMOutput& output);
  // The event through every transformer, stage by stage, then each result to the emitter.
  qorv_core::Task<void> emit(qorv_core::Event event);
  // Runs the first-chunk callback once, on the first call.
  void mark_first_chunk();

 private:
  FirstChunkCallback _first_chunk_callback;
};

}  // namespace qorv_inference::output_transformer
