/*
 * Builds one output from streamed chunks: feed() takes them in order and finish() closes what is
 * open and gives the output away. The type in `buffer_` records whether text or citations came
 * last.
 */
#include "qorv_inference/lm_invoker/datasaur/stream.hpp"

#include "qorv_inference/lm_invoker/schema/datasaur.hpp"

namespace qorv_inference::lm_invoker::datasaur {

namespace cc = openai_chat_completions;
namespace datasaur_wire = lm_invoker::schema::datasaur;
using qorv_core::Json;
using qorv_inference::schema::StreamBufferType;

// The error check precedes any change of state. Within one chunk text is handled before contexts,
// so its citations follow its text.
void DatasaurStreamAssembler::feed(Json& chunk, StreamStep& step) {
  mapper_._raise_if_response_error(chunk);
  step.mark_first_chunk = true;
  const Json& choices = cc::member(chunk, "choices");
  if (choices.is_array()) {
    for (const Json& choice : choices) {
      const Json& delta = cc::member(choice, "delta");
      if (delta.is_null()) continue;
      const Json& content = cc::member(delta, "content");
      if (cc::truthy(content)) {
        // A citation run holds nothing to close: the text block opens afresh.
        if (buffer_.type == StreamBufferType::CITATION) buffer_.type.clear();
        blocks_.add_text(buffer_, output_, cc::text_form(content), step.events);
      }
      if (cc::truthy(cc::member(chunk, datasaur_wire::Key::USAGE)) ||
          cc::truthy(cc::member(choice, "finish_reason"))) {
        mapper_._process_analytics(chunk, output_);
      }
    }
  }
  if (!mapper_.citations()) return;
  const Json& contexts = cc::member(chunk, datasaur_wire::Key::CONTEXTS);
  if (!cc::truthy(contexts)) return;
  // Only the first chunk of a citation run closes the text block; later ones just add citations.
  if (buffer_.type != StreamBufferType::CITATION) {
    blocks_.switch_to("", buffer_, output_, step.events);
    buffer_.type = std::string(StreamBufferType::CITATION);
  }
  output_.add_citation(citations_of(contexts));
}

StreamEnd DatasaurStreamAssembler::finish() {
  StreamEnd end;
  // Cleared first, because a citation run has no block to close.
  if (buffer_.type == StreamBufferType::CITATION) buffer_.type.clear();
  blocks_.switch_to("", buffer_, output_, end.events);
  // Moves the output out, so the assembler serves a single stream.
  end.output = std::move(output_);
  return end;
}

}  // namespace qorv_inference::lm_invoker::datasaur
