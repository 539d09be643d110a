// OpenRouter's output quirk over the Chat Completions mapping: every annotation of a message
// (standard) or delta (stream) becomes a citation whose content is its type tag and whose
// metadata is the whole annotation.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::openai_chat_completions::OutputSettings settings{.model_id = "gpt-4.1-mini"};
//   lm::openrouter::OpenRouterOutputMapper mapper(settings);
//   qorv_core::Json response = {{"choices", qorv_core::Json::array()}};
//   qorv_inference::schema::LMOutput out = mapper._process_standard_output(response);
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
