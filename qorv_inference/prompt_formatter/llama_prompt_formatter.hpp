// LlamaPromptFormatter: HuggingFacePromptFormatter for a model of the "meta-llama/" namespace.
//
//   qorv_inference::prompt_formatter::LlamaPromptFormatter f;  // Meta-Llama-3.1-8B-Instruct
#pragma once

#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

class LlamaPromptFormatter : public HuggingFacePromptFormatter {
 public:
  explicit LlamaPromptFormatter(const std::string& model_name = "Meta-Llama-3.1-8B-Instruct",
                                std::string content_separator = "\n",
                                const qorv_support::jinja::Limits& limits = {});
};

}  // namespace qorv_inference::prompt_formatter
