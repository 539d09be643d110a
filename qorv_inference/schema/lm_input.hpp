// Defines the LM input schema: the forms of a caller's input to a language-model invoker.
//
//   namespace qs = qorv_inference::schema;
//   qs::LMInput in = "Hello";  // one user text
//   qs::LMInput convo = std::vector<qs::Message>{qs::Message::user("Hi")};  // the conversation
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::schema {

// A conversation, the contents of one user message, or one user text.
using LMInput = std::variant<std::vector<Message>, std::vector<MessageContent>, std::string>;

// The conversation an invoker works on: the messages themselves, or one user message.
std::vector<Message> to_messages(const LMInput& input);

}  // namespace qorv_inference::schema
