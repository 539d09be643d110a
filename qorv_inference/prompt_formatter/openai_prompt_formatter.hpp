// OpenAIPromptFormatter: one "Role: text" entry per message, joined by line feeds.
//
//   using qorv_inference::schema::Message;
//   qorv_inference::prompt_formatter::OpenAIPromptFormatter f;
//   std::string prompt = f.format({Message::user("Hi")});  // "User: Hi"
#pragma once

#include "qorv_inference/prompt_formatter/prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

class OpenAIPromptFormatter : public BasePromptFormatter {
 public:
  using BasePromptFormatter::BasePromptFormatter;
  std::string _format(const RoleTextPairs& prompt) const override;
};

}  // namespace qorv_inference::prompt_formatter
