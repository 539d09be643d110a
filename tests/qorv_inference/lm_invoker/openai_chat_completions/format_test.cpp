#include "qorv_inference/lm_invoker/openai_chat_completions/format.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/attachment.hpp"

namespace format_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::openai_chat_completions::_format_messages;
using qorv_inference::lm_invoker::openai_chat_completions::_parse_attachment;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::Message;
using qorv_inference::schema::Thinking;
using qorv_inference::schema::ToolCall;
using qorv_inference::schema::ToolResult;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::URLAttachment;

AttachmentPtr inline_file(std::string mime, std::string ext, std::string name = "f") {
  return std::make_shared<Attachment>("\x01\x02\xfe", name, std::move(mime), std::move(ext));
}

AttachmentPtr url_file(std::string url, std::string mime) {
  Json fields = {{"url", url}, {"mime_type", mime}, {"extension", "x"}};
  return std::make_shared<URLAttachment>(fields);
}

TEST(ChatCompletionsFormat, SystemAndUserTexts) {
  std::vector<Message> conversation{Message::system("Be terse."), Message::user("Hi")};
  EXPECT_EQ(_format_messages(conversation), Json::parse(R"([
    {"role": "system", "content": [{"type": "text", "text": "Be terse."}]},
    {"role": "user", "content": [{"type": "text", "text": "Hi"}]}])"));
}

TEST(ChatCompletionsFormat, AttachmentPartsByMediaKind) {
  struct Case {
    AttachmentPtr attachment;
    const char* expected;
  } cases[] = {
      {inline_file("image/png", "png"),
       R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,AQL+"}})"},
      {inline_file("video/mp4", "mp4"),
       R"({"type": "video_url", "video_url": {"url": "data:video/mp4;base64,AQL+"}})"},
      {inline_file("audio/mpeg", "mp3"),
       R"({"type": "input_audio", "input_audio": {"data": "AQL+", "format": "mp3"}})"},
      {inline_file("application/pdf", "pdf", "report.pdf"),
       R"({"type": "file", "file": {"file_data": "data:application/pdf;base64,AQL+",
                                    "filename": "report.pdf"}})"},
      {url_file("https://example.com/v.mp4", "video/mp4"),
       R"({"type": "video_url", "video_url": {"url": "https://example.com/v.mp4"}})"},
      {url_file("https://example.com/a.jpg", "image/jpeg"),
       R"({"type": "image_url", "image_url": {"url": "https://example.com/a.jpg"}})"},
  };
  for (const auto& c : cases) {
    std::vector<Message> conversation{Message::user({std::string("look"), c.attachment})};
    Json got = _format_messages(conversation);
    ASSERT_EQ(got[0]["content"].size(), 2u);
    EXPECT_EQ(got[0]["content"][0], Json::parse(R"({"type": "text", "text": "look"})"));
    EXPECT_EQ(got[0]["content"][1], Json::parse(c.expected)) << c.attachment->mime_type;
  }
}

TEST(ChatCompletionsFormat, BadMimeTypeOrEmptyBytesFail) {
  for (const char* mime : {"image", "a/b/c", ""}) {
    EXPECT_THROW(_parse_attachment(*inline_file(mime, "x")), qorv_core::ValueError) << mime;
  }
  Attachment empty("", "f.wav", "audio/wav", "wav");
  EXPECT_THROW(_parse_attachment(empty), qorv_core::ValueError);
}

TEST(ChatCompletionsFormat, AssistantToolCallThinkingAndTexts) {
  ToolCall call{.id = "c1", .name = "f", .args = Json::parse(R"({"a": 1, "b": "\u00e9"})")};
  std::vector<Message> conversation{
      Message::assistant(
          {Thinking{.thinking = "hmm"}, std::string("one"), std::string("two"), call}),
      Message::assistant({ToolCall{.id = "c2", .name = "g"}}),
      Message::assistant({Thinking{.thinking = ""}, std::string("x")}),
  };
  EXPECT_EQ(_format_messages(conversation), Json::parse(R"([
    {"role": "assistant", "content": "one",
     "tool_calls": [{"id": "c1", "type": "function",
                     "function": {"name": "f", "arguments": "{\"a\": 1, \"b\": \"\\u00e9\"}"}}],
     "reasoning_content": "hmm"},
    {"role": "assistant", "content": "",
     "tool_calls": [{"id": "c2", "type": "function", "function": {"name": "g", "arguments": "{}"}}]},
    {"role": "assistant", "content": "x"}])"));
}

// Outside an assistant message the lists stay lists, in their fixed order whatever the order
// of the contents.
TEST(ChatCompletionsFormat, UserMessageKeepsItsListsInOrder) {
  std::vector<Message> conversation{
      Message::user({Thinking{.thinking = "why"}, ToolCall{.id = "c", .name = "f"},
                     std::string("q")}),
      Message::user({std::string("plain")}),
  };
  EXPECT_EQ(_format_messages(conversation), Json::parse(R"([
    {"role": "user", "content": [{"type": "text", "text": "q"}],
     "tool_calls": [{"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}],
     "reasoning_content": [{"type": "reasoning", "reasoning": "why"}]},
    {"role": "user", "content": [{"type": "text", "text": "plain"}]}])"));
}

// Every tool result becomes its own tool message, in order, and no text is lost: the
// message's other contents follow the tool messages as one user message.
TEST(ChatCompletionsFormat, ToolResultsKeepEveryContent) {
  std::vector<Message> conversation{
      Message::user("weather?"),
      Message::assistant({ToolCall{.id = "a", .name = "w"}, ToolCall{.id = "b", .name = "w"}}),
      Message::user({std::string("before"), ToolResult{.id = "a", .output = "sun"},
                     ToolResult{.id = "b", .output = "rain"}, std::string("after")}),
      Message::user({ToolResult{.id = "c", .output = "only"}}),
  };
  Json got = _format_messages(conversation);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[2], Json::parse(R"({"role": "tool", "tool_call_id": "a", "content": "sun"})"));
  EXPECT_EQ(got[3], Json::parse(R"({"role": "tool", "tool_call_id": "b", "content": "rain"})"));
  EXPECT_EQ(got[4], Json::parse(R"({"role": "user", "content": [
    {"type": "text", "text": "before"}, {"type": "text", "text": "after"}]})"));
  EXPECT_EQ(got[5], Json::parse(R"({"role": "tool", "tool_call_id": "c", "content": "only"})"));
}

// The name is the schema's title; without one the key is left out, never sent as null.
TEST(ChatCompletionsFormat, ResponseSchemaNameIsTheTitleWhenThereIsOne) {
  using qorv_inference::lm_invoker::openai_chat_completions::format_response_schema;
  qorv_inference::schema::ResponseSchema titled =
      Json::parse(R"({"title": "City", "type": "object", "properties": {}})");
  EXPECT_EQ(format_response_schema(titled)["json_schema"]["name"], "City");
  qorv_inference::schema::ResponseSchema untitled =
      Json::parse(R"({"type": "object", "properties": {}})");
  const Json formatted = format_response_schema(untitled);
  EXPECT_FALSE(formatted["json_schema"].contains("name"));
  EXPECT_TRUE(formatted["json_schema"]["strict"].get<bool>());
}

}  // namespace
}  // namespace format_test
