// ChatTemplateTokenizer: the chat-template part of a Hugging Face tokenizer, read from local
// files: a model folder, or a hub name found in the local hub cache (no downloads).
//
//   auto tok = ChatTemplateTokenizer::from_pretrained("/models/my-model");
//   std::string prompt = tok.apply_chat_template(Json::array({{{"role", "user"}, {"content",
//   "Hi"}}}));
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::prompt_formatter {

class ChatTemplateTokenizer {
 public:
  // From `name_or_path`: a folder holding tokenizer_config.json (and optionally
  // chat_template.jinja and special_tokens_map.json), or "owner/name" in the hub cache
  // ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub). qorv_core::OSError
  // when nothing can be read there; ValueError for a malformed file.
  static ChatTemplateTokenizer from_pretrained(const std::string& name_or_path);

  // Renders the template with `messages` (a list of {"role", "content"} records), no tools,
  // no documents, no generation prompt, and the special tokens. ValueError when the model
  // has no chat template; the engine's errors (raise_exception included) unchanged.
  std::string apply_chat_template(const qorv_core::Json& messages) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  // The chat template: one text, or a mapping from template name to text.
  const qorv_core::Json& chat_template() const noexcept { return chat_template_; }
  // bos_token, eos_token, ...: each a text; additional_special_tokens a list.
  const qorv_core::Json& special_tokens_map() const noexcept { return special_tokens_; }

 private:
  std::filesystem::path folder_;
  qorv_core::Json chat_template_ = nullptr;
  qorv_core::Json special_tokens_ = qorv_core::Json::object();
};

}  // namespace qorv_inference::prompt_formatter
