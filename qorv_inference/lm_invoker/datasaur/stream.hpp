// Stream assembly of Datasaur: text deltas form text blocks, and the "contexts" of a chunk
// (when citations are asked for) close the open text block before they are added, so the
// output keeps the order of the stream: text, citations, the next text block. Usage and the
// finish reason are read per choice that has a delta, so a final usage-only chunk adds none.
//
//   qorv_inference::lm_invoker::datasaur::DatasaurStreamAssembler assembler(mapper);
//   qorv_inference::schema::LMOutput out =
//       co_await qorv_inference::lm_invoker::drive_stream(chunks, assembler, streamer);
#pragma once

#include "qorv_inference/lm_invoker/datasaur/output.hpp"
#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::datasaur {

class DatasaurStreamAssembler {
 public:
  explicit DatasaurStreamAssembler(const DatasaurOutputMapper& mapper) : mapper_(mapper) {}

  void feed(qorv_core::Json& chunk, StreamStep& step);
  StreamEnd finish();

 private:
  const DatasaurOutputMapper& mapper_;
  mixin::BlockAccumulator blocks_{false};
  qorv_inference::schema::StreamBuffer buffer_{};
  qorv_inference::schema::LMOutput output_{};
};

}  // namespace qorv_inference::lm_invoker::datasaur
