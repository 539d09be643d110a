/*
 * Runs fixed conversations through the plain and the role-labelled formatter and compares the
 * joined text with worked examples. Texts within a message are joined with one separator and
 * messages with another, while attachments add no text. The cases also pin down what empty
 * conversations and messages without text give.
 */
#include "qorv_inference/prompt_formatter/prompt_formatter.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/prompt_formatter/agnostic_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/openai_prompt_formatter.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace {

using namespace qorv_inference::prompt_formatter;
using qorv_inference::schema::Message;
using qorv_inference::schema::MessageContent;

std::vector<Message> conversation() {
  // The image stands between two texts, so a formatter that let it leave a gap would put an extra
  // separator between B and C.
  auto image = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      qorv_inference::schema::attachment::Attachment::from_bytes("\x89PNG\r\n\x1a\n", "a.png"));
  return {Message::system("A"), Message::user({std::string("B"), image, std::string("C")}),
          Message::assistant("D")};
}

TEST(PromptFormatters, WorkedExamples) {
  const auto convo = conversation();
  struct Case {
    // Refers to the formatters declared below, which stay alive for the whole test.
    const BasePromptFormatter& formatter;
    std::vector<Message> messages;
    std::string expected;
  };
  const AgnosticPromptFormatter agnostic;
  // The first argument goes between messages, the second between the texts of one message.
  const AgnosticPromptFormatter hashes("\n###\n", "---");
  const AgnosticPromptFormatter positional("|");
  const AgnosticPromptFormatter glued("", "");
  const OpenAIPromptFormatter openai;
  const OpenAIPromptFormatter openai_dashes("---");
  // Index 1 is the image. The message keeps its place although it has no text: between A and D it
  // leaves an empty piece, "A\n\nD".
  auto image_only = Message::user(std::vector<MessageContent>{conversation()[1].contents[1]});
  const Case cases[] = {
      {agnostic, convo, "A\nB\nC\nD"},
      {hashes, convo, "A\n###\nB---C\n###\nD"},
      {positional, convo, "A|B\nC|D"},
      {glued, convo, "ABCD"},
      {openai, convo, "System: A\nUser: B\nC\nAssistant: D"},
      {openai_dashes, convo, "System: A\nUser: B---C\nAssistant: D"},
      {agnostic, {}, ""},
      {openai, {}, ""},
      {agnostic, {Message::system("A"), image_only, Message::assistant("D")}, "A\n\nD"},
      {agnostic, {image_only, Message::assistant("D")}, "\nD"},
      {openai, {Message::system("A"), image_only}, "System: A\nUser: "},
      {agnostic, {Message::user({std::string("B"), std::string(""), std::string("C")})}, "B\n\nC"},
      {openai,
       {Message::user("x"), Message::user("y"), Message::system("z")},
       "User: x\nUser: y\nSystem: z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.formatter.format(c.messages), c.expected);
  EXPECT_EQ(positional.content_separator, "\n");
}

}  // namespace
