// MistralPromptFormatter: HuggingFacePromptFormatter for a model of the "mistralai/" namespace.
//
//   qorv_inference::prompt_formatter::MistralPromptFormatter f;  // Mistral-7B-Instruct-v0.3
#pragma once

#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

class MistralPromptFormatter : public HuggingFacePromptFormatter {
 public:
  explicit MistralPromptFormatter(const std::string& model_name = "Mistral-7B-Instruct-v0.3",
                                  std::string content_separator = "\n",
                                  const qorv_support::jinja::Limits& limits = {});
};

}  // namespace qorv_inference::prompt_formatter
