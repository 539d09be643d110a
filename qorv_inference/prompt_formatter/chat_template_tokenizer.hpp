// ChatTemplateTokenizer: the chat-template part of a Hugging Face tokenizer, read from local
// files: a model folder, or a hub name found in the local hub cache (no downloads).
//
//   using qorv_inference::prompt_formatter::ChatTemplateTokenizer;
//   auto tok = ChatTemplateTokenizer::from_pretrained("/models/my-model");
//   qorv_core::Json messages = {{{"role", "user"}, {"content", "Hi"}}};
//   std::string prompt = tok.apply_chat_template(messages);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_support/jinja/limits.hpp"

namespace qorv_support::jinja {
class Template;
}  // namespace qorv_support::jinja

namespace qorv_inference::prompt_formatter {

// What one apply_chat_template hands the template besides the messages.
struct ChatTemplateOptions {
  // Tool definitions as chat templates read them: a list of JSON schema records, such as
  // {"type": "function", "function": {"name", "description", "parameters"}}; null for none.
  qorv_core::Json tools = qorv_core::null_json();
  // Documents for retrieval-augmented templates: a list of records ({"title", "text"}); null
  // for none.
  qorv_core::Json documents = qorv_core::null_json();
  bool add_generation_prompt = false;
  // Further template variables (enable_thinking and the like), a JSON object; they win over
  // the special tokens. ValueError for messages, tools, documents or add_generation_prompt.
  qorv_core::Json variables = qorv_core::empty_json_object();
  // One of the model's named templates; empty picks "tool_use" when tools are given and the
  // model has it, else "default".
  std::string template_name = "";
};

class ChatTemplateTokenizer {
 public:
  // From `name_or_path`: a folder holding tokenizer_config.json (and optionally
  // chat_template.jinja and special_tokens_map.json), or "owner/name" in the hub cache
  // ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub). qorv_core::OSError
  // when nothing can be read there; ValueError for a malformed file.
  // The templates are parsed here, once, with `limits` bounding every render; a template
  // that does not parse fails each apply_chat_template that picks it, not the load.
  static ChatTemplateTokenizer from_pretrained(const std::string& name_or_path,
                                               const qorv_support::jinja::Limits& limits = {});

  // Renders the template with `messages` (a list of {"role", "content"} records), the
  // special tokens and `options` (by default no tools, no documents, no generation prompt).
  // ValueError when the model has no chat template or not the one asked for; the engine's
  // errors (raise_exception included) unchanged.
  std::string apply_chat_template(const qorv_core::Json& messages,
                                  const ChatTemplateOptions& options = {}) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  // The chat template: one text, or a mapping from template name to text.
  const qorv_core::Json& chat_template() const noexcept { return chat_template_; }
  // bos_token, eos_token, ...: each a text; additional_special_tokens a list.
  const qorv_core::Json& special_tokens_map() const noexcept { return special_tokens_; }

 private:
  struct Compiled;
  // Reads the files; from_pretrained adds the parsed templates.
  static ChatTemplateTokenizer load(const std::string& name_or_path);
  const qorv_support::jinja::Template& pick(const ChatTemplateOptions& options) const;

  std::filesystem::path folder_;
  qorv_core::Json chat_template_ = qorv_core::null_json();
  qorv_core::Json special_tokens_ = qorv_core::empty_json_object();
  // Shared by copies; never changed after the load, so renders may run on several threads.
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qorv_inference::prompt_formatter
