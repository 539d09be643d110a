// AgnosticPromptFormatter: the texts of all messages joined by `message_separator`; roles
// leave no trace, so it suits any model.
//
//   using qorv_inference::schema::Message;
//   qorv_inference::prompt_formatter::AgnosticPromptFormatter f("\n###\n");
//   std::string prompt = f.format({Message::system("A"), Message::user("B")});  // "A\n###\nB"
#pragma once

#include "qorv_inference/prompt_formatter/prompt_formatter.hpp"

namespace qorv_inference::prompt_formatter {

class AgnosticPromptFormatter : public BasePromptFormatter {
 public:
  explicit AgnosticPromptFormatter(std::string message_separator = "\n",
                                   std::string content_separator = "\n")
      : BasePromptFormatter(std::move(content_separator)),
        message_separator(std::move(message_separator)) {}

  std::string _format(const RoleTextPairs& prompt) const override;

  std::string message_separator;
};

}  // namespace qorv_inference::prompt_formatter
