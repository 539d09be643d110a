// Portkey's output quirk over the Chat Completions mapping: a streamed delta carries its
// reasoning in the first of its "content_blocks", as {"delta": {"thinking": "..."}}.
//
//   qorv_inference::lm_invoker::portkey::PortkeyOutputMapper mapper(settings);
//   std::optional<std::string> thinking = mapper._extract_thinking_content(delta);
#pragma once

#include <optional>
#include <string>

#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"

namespace qorv_inference::lm_invoker::portkey {

class PortkeyOutputMapper final : public openai_chat_completions::OutputMapper {
 public:
  using OutputMapper::OutputMapper;

  // Only the first content block is read; the delta's standard reasoning fields are not.
  std::optional<std::string> _extract_thinking_content(const qorv_core::Json& delta) const override;
  // A whole response keeps the family's reading of the message's reasoning fields.
  void _process_thinking(const qorv_core::Json& message,
                         qorv_inference::schema::LMOutput& output) const override;
};

}  // namespace qorv_inference::lm_invoker::portkey
