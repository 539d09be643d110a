// Stream assembly of the LangChain bridge: each chunk is marked, its text (a text, or the
// text parts of a list, joined) goes out as one content event of the call's one text block,
// and the chunks add up into one AI message, mapped once the stream has ended.
//
//   qorv_inference::lm_invoker::langchain::LangChainStreamAssembler assembler(map_output);
//   qorv_inference::schema::LMOutput out =
//       co_await qorv_inference::lm_invoker::drive_stream(chunks, assembler, streamer);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/utils/langchain_chat_model.hpp"

namespace qorv_inference::lm_invoker::langchain {

class LangChainStreamAssembler {
 public:
  using MapOutput =
      std::function<qorv_inference::schema::LMOutput(const utils::langchain::AIMessage&)>;
  explicit LangChainStreamAssembler(MapOutput map_output) : map_output_(std::move(map_output)) {}

  // `chunk`: an AI message chunk in its data form.
  void feed(qorv_core::Json& chunk, StreamStep& step);
  // The end event when a block was opened; the accumulated message (an empty one when no
  // chunk came) with its tool-call fragments read into calls, mapped.
  StreamEnd finish();

  const std::optional<utils::langchain::AIMessage>& accumulated() const { return ai_message_; }

 private:
  MapOutput map_output_;
  std::optional<utils::langchain::AIMessage> ai_message_{};
  std::string block_id_{};
};

}  // namespace qorv_inference::lm_invoker::langchain
