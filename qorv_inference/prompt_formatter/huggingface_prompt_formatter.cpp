/*
 * Turns role and text pairs into the prompt a model expects by rendering them through the chat
 * template of that model's own tokenizer. Construction loads the tokenizer once, and each later
 * _format call builds a JSON message list and hands it to that shared, read-only tokenizer. The
 * Llama and Mistral constructors only put an owner prefix before the model name and otherwise
 * reuse this path.
 */
#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/prompt_formatter/llama_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/mistral_prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

const std::string_view TOKENIZER_LOAD_ERROR_MESSAGE =
    "Failed to load tokenizer because either the provided model name or path is incorrect\n"
    "or you have no access to the model's repository. Please make sure that:\n"
    "1. The model name or path is either a valid model name or a local folder.\n"
    "2. You have access to the model's repository (https://huggingface.co/{path}) (Only for gated "
    "models).\n"
    "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
    "   3.1. Install huggingface-hub: ```pip install huggingface-hub```\n"
    "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
    "   3.3. Enter your HuggingFace token.";

HuggingFacePromptFormatter::HuggingFacePromptFormatter(const std::string& model_name_or_path,
                                                       std::string content_separator,
                                                       const qorv_support::jinja::Limits& limits)
    : BasePromptFormatter(std::move(content_separator)), limits_(limits) {
  // limits_ must be set before this call, because the load passes it to from_pretrained.
  _load_tokenizer(model_name_or_path);
}

void HuggingFacePromptFormatter::_load_tokenizer(const std::string& path) {
  // Only OSError gets the help text; a ValueError for a malformed file, for instance, passes
  // through as it is.
  try {
    qorv_core::check_optional_packages("transformers", {.extras = "huggingface"});
    tokenizer = std::make_shared<const ChatTemplateTokenizer>(
        ChatTemplateTokenizer::from_pretrained(path, limits_));
  } catch (const qorv_core::OSError&) {
    std::string message(TOKENIZER_LOAD_ERROR_MESSAGE);
    message.replace(message.find("{path}"), 6, path);
    std::throw_with_nested(qorv_core::OSError(message));
  }
}

std::string HuggingFacePromptFormatter::_format(const RoleTextPairs& prompt) const {
  // Starts as an explicit array, so an empty prompt still reaches the template as a list.
  qorv_core::Json records = qorv_core::Json::array();
  for (const auto& [role, text] : prompt) {
    qorv_core::Json record = qorv_core::Json::object();
    record["role"] = qorv_core::enum_text(role);
    record["content"] = text;
    records.push_back(std::move(record));
  }
  // Default options apply, so no tools, documents or generation prompt are passed.
  return tokenizer->apply_chat_template(records);
}

// The prefix is added unconditionally, so pass the bare model name, without an owner or a folder
// path.
LlamaPromptFormatter::LlamaPromptFormatter(const std::string& model_name,
                                           std::string content_separator,
                                           const qorv_support::jinja::Limits& limits)
    : HuggingFacePromptFormatter("meta-llama/" + model_name, std::move(content_separator), limits) {
}

MistralPromptFormatter::MistralPromptFormatter(const std::string& model_name,
                                               std::string content_separator,
                                               const qorv_support::jinja::Limits& limits)
    : HuggingFacePromptFormatter("mistralai/" + model_name, std::move(content_separator), limits) {}

}  // namespace qorv_inference::prompt_formatter
