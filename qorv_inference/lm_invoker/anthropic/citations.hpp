// Citations of Anthropic text blocks -> citation items, and the regrouping that makes an
// Anthropic output look like every other invoker's: one joined text, then its citations.
//
//   namespace anthropic = qorv_inference::lm_invoker::anthropic;
//   anthropic::process_citations(block, output);   // after the block's text item
//   anthropic::postprocess_output(output);         // once, on the finished output
#pragma once

#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::anthropic {

// One citation record as a chunk: content = its "cited_text"; metadata = the record's fields
// in the provider client's field order (absent ones as null), without "cited_text" and any
// key beginning with "encrypted", then "output_text" = the text of the cited block.
qorv_core::Chunk citation_chunk(const qorv_core::Json& citation, const std::string& output_text);

// One citation item per citation of a text block, appended in order; the block's text may be
// empty. Other blocks add nothing.
void process_citations(const qorv_core::Json& block, qorv_inference::schema::LMOutput& output);

// Without any citation the output is returned untouched. Otherwise every run of adjacent
// text items becomes one text (joined with no separator) followed by the citations met in
// that run; every other item flushes the run and keeps its place.
qorv_inference::schema::LMOutput& postprocess_output(qorv_inference::schema::LMOutput& output);

// Moves the buffered text (joined) and then the buffered citations into `processed`, and
// empties both buffers.
void flush_buffers(std::vector<qorv_inference::schema::LMOutputItem>& processed,
                   std::vector<qorv_inference::schema::LMOutputItem>& citation_buffer,
                   std::vector<std::string>& text_buffer);

}  // namespace qorv_inference::lm_invoker::anthropic
