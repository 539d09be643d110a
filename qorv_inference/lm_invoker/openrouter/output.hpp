// OpenRouter's output quirk over the Chat Completions mapping: every annotation of a message
// (standard) or delta (stream) becomes a citation whose content is its type tag and whose
// metadata is the whole annotation.
//
//   openrouter::OpenRouterOutputMapper mapper(settings);
//   LMOutput out = mapper._process_standard_output(response_json);
#pragma once

#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"

namespace qorv_inference::lm_invoker::openrouter {

class OpenRouterOutputMapper final : public openai_chat_completions::OutputMapper {
 public:
  using OutputMapper::OutputMapper;

  void _process_citations(const qorv_core::Json& response,
                          qorv_inference::schema::LMOutput& output) const override;
};

}  // namespace qorv_inference::lm_invoker::openrouter
