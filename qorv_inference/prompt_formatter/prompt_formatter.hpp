// BasePromptFormatter: flattens a conversation into one prompt text. `format` pairs each
// message's role with its texts joined by `content_separator`; `_format` writes the pairs.
//
//   #include "qorv_inference/prompt_formatter/openai_prompt_formatter.hpp"
//   using qorv_inference::schema::Message;
//   qorv_inference::prompt_formatter::OpenAIPromptFormatter openai;
//   const qorv_inference::prompt_formatter::BasePromptFormatter& f = openai;
//   std::string prompt = f.format({Message::system("A"), Message::user("B")});
//   // "System: A\nUser: B"
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::prompt_formatter {

// One (role, flattened text) pair per message, in order.
using RoleTextPairs = std::vector<std::pair<schema::MessageRole, std::string>>;

class BasePromptFormatter {
 public:
  explicit BasePromptFormatter(std::string content_separator = "\n")
      : content_separator(std::move(content_separator)) {}
  virtual ~BasePromptFormatter() = default;

  std::string format(const std::vector<schema::Message>& messages) const;
  virtual std::string _format(const RoleTextPairs& prompt) const = 0;
  // The text items joined by content_separator; other contents are left out.
  std::string _format_content(const std::vector<schema::MessageContent>& content) const;

  std::string content_separator;
};

}  // namespace qorv_inference::prompt_formatter
