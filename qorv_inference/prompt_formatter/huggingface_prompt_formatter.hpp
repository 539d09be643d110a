// HuggingFacePromptFormatter: the prompt text a model expects, rendered by the model's own
// tokenizer chat template (loaded once, at construction, from local files).
//
//   using qorv_inference::schema::Message;
//   qorv_inference::prompt_formatter::HuggingFacePromptFormatter f("/models/Qwen2-7B-Instruct");
//   std::string prompt = f.format({Message::system("Be brief."), Message::user("Hi")});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qorv_inference/prompt_formatter/chat_template_tokenizer.hpp"
#include "qorv_inference/prompt_formatter/prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

// "Failed to load tokenizer ..." with {path} where the model path goes.
extern const std::string_view TOKENIZER_LOAD_ERROR_MESSAGE;

class HuggingFacePromptFormatter : public BasePromptFormatter {
 public:
  // A hub model name ("owner/name", found in the local hub cache) or a local folder.
  // qorv_core::OSError with TOKENIZER_LOAD_ERROR_MESSAGE (the load failure nested) when the
  // tokenizer cannot be read; other load failures unchanged. `limits` bound every render of
  // the chat template.
  explicit HuggingFacePromptFormatter(const std::string& model_name_or_path,
                                      std::string content_separator = "\n",
                                      const qorv_support::jinja::Limits& limits = {});

  std::string _format(const RoleTextPairs& prompt) const override;
  void _load_tokenizer(const std::string& path);

  std::shared_ptr<const ChatTemplateTokenizer> tokenizer;

 private:
  qorv_support::jinja::Limits limits_;
};

}  // namespace qorv_inference::prompt_formatter
