// DeepSeek's output quirks over the Chat Completions mapping: message text is always text,
// every tool call is a structured output while a response schema is set, and the cached-token
// count is DeepSeek's prompt-cache-hit counter.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::openai_chat_completions::OutputSettings settings{.model_id = "gpt-4.1-mini"};
//   lm::deepseek::DeepSeekOutputMapper mapper(settings);
//   qorv_core::Json response = {{"choices", qorv_core::Json::array()}};
//   qorv_inference::schema::LMOutput out = mapper._process_standard_output(response);
#pragma once

#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"

namespace qorv_inference::lm_invoker::deepseek {

class DeepSeekOutputMapper final : public openai_chat_completions::OutputMapper {
 public:
  using OutputMapper::OutputMapper;

  void _process_text(const qorv_core::Json& message,
                     qorv_inference::schema::LMOutput& output) const override;
  void _process_tool_call(const qorv_core::Json& message,
                          qorv_inference::schema::LMOutput& output) const override;
  void _process_analytics(const qorv_core::Json& response,
                          qorv_inference::schema::LMOutput& output) const override;
};

}  // namespace qorv_inference::lm_invoker::deepseek
