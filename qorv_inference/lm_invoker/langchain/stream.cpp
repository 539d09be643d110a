/*
 * Turns chunks into text events and one summed message: feed() takes the chunks in order, then
 * finish() closes the block, both relying on the same block id and running sum.
 */
#include "qorv_inference/lm_invoker/langchain/stream.hpp"

#include <utility>

#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::langchain {

using ::qorv_inference::schema::ResponseEvent;
namespace lc = ::qorv_inference::utils::langchain;

void LangChainStreamAssembler::feed(qorv_core::Json& chunk_data, StreamStep& step) {
  step.mark_first_chunk = true;
  lc::AIMessage chunk = lc::ai_message_from_json(chunk_data);
  // The text alone goes out, so that the events and the output hold the same text.
  std::string text = lc::content_text(chunk.content);
  if (!text.empty()) {
    // An empty id means no block is open yet: texts "", "Hel", "lo" give no event, then start and
    // "Hel", then "lo" under the same id.
    if (block_id_.empty()) {
      block_id_ = ::qorv_inference::schema::attachment::detail::uuid4();
      step.events.push_back(ResponseEvent::start(block_id_));
    }
    step.events.push_back(ResponseEvent::content(block_id_, std::move(text)));
  }
  if (ai_message_) {
    ai_message_ = *ai_message_ + chunk;
  } else {
    ai_message_ = std::move(chunk);
  }
}

StreamEnd LangChainStreamAssembler::finish() {
  StreamEnd end;
  if (!block_id_.empty()) end.events.push_back(ResponseEvent::end(block_id_));
  lc::AIMessage message = ai_message_ ? *ai_message_ : lc::AIMessage{};
  // Done on a copy and only after the last chunk, since one call's fragments can span chunks;
  // accumulated() keeps the plain sum.
  message.read_tool_call_chunks();
  end.output = map_output_(message);
  return end;
}

}  // namespace qorv_inference::lm_invoker::langchain
