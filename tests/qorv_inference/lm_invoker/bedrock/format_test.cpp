/*
 * Checks how requests and replies are translated between the library's schema objects and the JSON
 * of the Bedrock service. On the way out, attachments, tool calls, tool results and messages
 * become content blocks; on the way back, a whole response becomes an LMOutput. Most cases call
 * the free functions directly, while the message cases go through an invoker, where the system
 * message has to be split off before the remaining messages are formatted. Several checks compare
 * dump() text, so they fix the order of keys as well as the values.
 */
#include "qorv_inference/lm_invoker/bedrock/format.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/bedrock/output.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "tests/testing/error_of.hpp"

namespace bedrock_format_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::BedrockLMInvoker;
using qorv_inference::lm_invoker::bedrock::attachment_format;
using qorv_inference::lm_invoker::bedrock::sanitize_filename;
namespace bedrock = qorv_inference::lm_invoker::bedrock;
namespace qs = qorv_inference::schema;
using Attachment = qs::attachment::Attachment;

TEST(BedrockFormat, DocumentNamesKeepOnlyWhatTheServiceAccepts) {
  struct Case {
    const char* name;
    const char* sanitized;
  };
  // A run of refused characters collapses to one hyphen, and existing hyphens and the extension's
  // dot join that run: ")." gives "-", and "---.txt" gives "-txt". Whitespace runs, including
  // tabs, newlines and Unicode spaces, become one plain space, which is kept even at the ends. A
  // byte that is not valid UTF-8 also turns into a hyphen. That last literal is split in two
  // because "\xffbyte" would read the b as a further hex digit.
  const Case cases[] = {
      {"Q3 report (final).pdf", "Q3 report -final-pdf"},
      {"my   file__final.docx", "my file-final-docx"},
      {"data.tar.gz", "data-tar-gz"},
      {"résumé.txt", "r-sum-txt"},
      {"---.txt", "-txt"},
      {"a\tb\nc.md", "a b c-md"},
      {" lead and trail ", " lead and trail "},
      {"no\u00a0break\u3000space", "no break space"},
      {"bad\xff"
       "byte",
       "bad-byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_filename(c.name), c.sanitized) << c.name;
}

// The service takes its own format members: extensions are mapped, then MIME types.
TEST(BedrockFormat, AttachmentFormatsMapToTheServiceMembers) {
  struct Case {
    const char* kind;
    const char* extension;
    const char* mime;
    const char* format;
  };
  // The extension is matched without regard to case, so "JPG" gives "jpeg". When it is empty or
  // unknown, as with "bin", the MIME type decides: "video/mp4" gives "mp4".
  const Case cases[] = {
      {"image", "png", "image/png", "png"},
      {"image", "JPG", "image/jpeg", "jpeg"},
      {"image", "jpeg", "image/jpeg", "jpeg"},
      {"image", "", "image/webp", "webp"},
      {"video", "3gp", "video/3gpp", "three_gp"},
      {"video", "MOV", "video/quicktime", "mov"},
      {"video", "bin", "video/mp4", "mp4"},
      {"document", "pdf", "application/pdf", "pdf"},
      {"document", "csv", "text/csv", "csv"},
      {"document", "text", "text/plain", "txt"},
      {"document", "DOCX",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attachment_format(c.kind, c.extension, c.mime), c.format) << c.extension;
  }
  // Neither the extension nor the MIME type maps here, so the call throws, and the message has to
  // quote the extension it was given.
  const std::string refused =
      qorv_testing::error_of([] { (void)attachment_format("image", "tiff", "image/tiff"); });
  EXPECT_NE(refused.find("'tiff'"), std::string::npos) << refused;
  EXPECT_THROW((void)attachment_format("document", "exe", "application/x-msdownload"),
               qorv_core::ValueError);
}

TEST(BedrockFormat, AttachmentBlocksByMajorType) {
  // The four bytes 89 50 4E 47 encode to "iVBORw==", so the expected block shows the content
  // travelling as padded base64 text inside the JSON.
  const Attachment image("\x89PNG", "pixel.png", "image/png", "png");
  const Json block = bedrock::parse_attachment(image);
  EXPECT_EQ(block, Json::parse(R"({"image":{"format":"png","source":{"bytes":"iVBORw=="}}})"));

  // A document block carries the sanitized filename, whereas the video block further down has no
  // name key. CSV is sent as a document in spite of its text/csv type.
  const Attachment pdf("%PDF", "Q3 report (final).pdf", "application/pdf", "pdf");
  EXPECT_EQ(bedrock::parse_attachment(pdf)["document"]["name"], "Q3 report -final-pdf");
  const Attachment csv("a,b", "t.csv", "text/csv", "csv");
  EXPECT_TRUE(bedrock::parse_attachment(csv).contains("document"));
  const Attachment video("....", "clip.mp4", "video/mp4", "mp4");
  EXPECT_FALSE(bedrock::parse_attachment(video)["video"].contains("name"));
}

TEST(BedrockFormat, ToolCallsAndResults) {
  // The data member is set to show that it stays out of the block: the expected text holds just
  // the id, name and arguments.
  qs::ToolCall call{.id = "t1", .name = "f", .args = {{"a", 1}}, .data = "opaque"};
  EXPECT_EQ(bedrock::parse_tool_call(call).dump(),
            R"({"toolUse":{"toolUseId":"t1","name":"f","input":{"a":1}}})");
  // A plain string output is wrapped as a list holding one text item, since the block's content is
  // a list.
  qs::ToolResult result{.id = "t1", .output = "42"};
  EXPECT_EQ(bedrock::parse_tool_result(result).dump(),
            R"({"toolResult":{"toolUseId":"t1","content":[{"text":"42"}]}})");
}

std::shared_ptr<BedrockLMInvoker> invoker() {
  return std::make_shared<BedrockLMInvoker>(BedrockLMInvoker::Options{.model_name = "m"});
}

TEST(BedrockFormat, SystemMessageBecomesTheSystemBlock) {
  // The system message is taken out of the list and returned as config; the user message stays in
  // rest, ready for _format_messages.
  auto inv = invoker();
  {
    auto [rest, config] =
        inv->_handle_system_message({qs::Message::system("Be terse."), qs::Message::user("Hi")});
    EXPECT_EQ(config.dump(), R"({"system":[{"text":"Be terse."}]})");
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(inv->_format_messages(rest).dump(), R"([{"role":"user","content":[{"text":"Hi"}]}])");
  }
  {
    // With nothing but a system message there would be no message left to send, so its text goes
    // out as a user message and config stays empty.
    auto [rest, config] = inv->_handle_system_message({qs::Message::system("Only me.")});
    EXPECT_EQ(config, Json::object());
    EXPECT_EQ(inv->_format_messages(rest).dump(),
              R"([{"role":"user","content":[{"text":"Only me."}]}])");
  }
  {
    // An empty system text is dropped altogether: it yields no system block and does not remain
    // among the messages.
    auto [rest, config] =
        inv->_handle_system_message({qs::Message::system(""), qs::Message::user("Hi")});
    EXPECT_EQ(config, Json::object());
    EXPECT_EQ(rest.size(), 1u);
  }
}

TEST(BedrockFormat, AdjacentToolResultMessagesMergeIntoOne) {
  auto inv = invoker();
  const qs::ToolResult a{.id = "a", .output = "1"};
  const qs::ToolResult b{.id = "b", .output = "2"};
  // Messages made up solely of tool results are merged with their neighbours, so a and b share one
  // message in their original order. The third also starts with a tool result, but its added text
  // keeps it apart, giving two messages from three.
  std::vector<qs::Message> messages = {
      qs::Message::user({a}), qs::Message::user({b}),
      qs::Message::user({qs::ToolResult{.id = "c", .output = "3"}, std::string("and text")})};
  const Json formatted = inv->_format_messages(messages);
  ASSERT_EQ(formatted.size(), 2u);
  EXPECT_EQ(formatted[0]["content"].size(), 2u);
  EXPECT_EQ(formatted[0]["content"][0]["toolResult"]["toolUseId"], "a");
  EXPECT_EQ(formatted[0]["content"][1]["toolResult"]["toolUseId"], "b");
  EXPECT_EQ(formatted[1]["content"].size(), 2u);
}

TEST(BedrockOutput, StandardResponseMapping) {
  const Json response = Json::parse(R"({
    "output": {"message": {"role": "assistant", "content": [
      {"text": "Checking."}, {"text": ""},
      {"toolUse": {"toolUseId": "t1", "name": "f", "input": {"x": 1}}},
      {"reasoningContent": {"reasoningText": {"text": "hidden"}}},
      {"toolUse": {"toolUseId": "t2", "name": "g", "input": {}}}]}},
    "stopReason": "max_tokens",
    "usage": {"inputTokens": 100, "outputTokens": 20, "cacheReadInputTokens": 40,
              "cacheWriteInputTokens": 10}})");
  // Default settings keep toolUse blocks as tool calls. The empty text and the reasoning block
  // leave nothing in texts().
  const qs::LMOutput out = bedrock::process_standard_output(response, {});
  EXPECT_EQ(out.texts(), std::vector<std::string>{"Checking."});
  ASSERT_EQ(out.tool_calls().size(), 2u);
  EXPECT_EQ(out.tool_calls()[1].id, "t2");
  EXPECT_EQ(out.finish_details, Json::parse(R"({"stopReason":"max_tokens"})"));
  ASSERT_TRUE(out.token_usage.has_value());
  // The input count includes the cached tokens: 100 + 40 read + 10 written = 150. The cache
  // figures are still passed on their own as details.
  const qs::TokenUsage expected = qs::TokenUsage::from_token_details(150, 20, 40, 10);
  EXPECT_EQ(*out.token_usage, expected);

  bedrock::OutputSettings structured;
  // Once this callback is set, the input of each toolUse block goes through it and becomes a
  // structured output, so the same two blocks no longer show up as tool calls.
  structured.structured = [](const Json& input) { return qs::StructuredOutput(input); };
  const qs::LMOutput schema_out = bedrock::process_standard_output(response, structured);
  EXPECT_TRUE(schema_out.tool_calls().empty());
  EXPECT_EQ(schema_out.structured_outputs().size(), 2u);

  for (const char* missing : {"usage", "stopReason", "output"}) {
    // A fresh copy on each round means exactly one key is absent at a time. The error text is the
    // key in single quotes, for example 'usage'.
    Json broken = response;
    broken.erase(missing);
    EXPECT_EQ(qorv_testing::error_of<qorv_core::KeyError>(
                  [&] { (void)bedrock::process_standard_output(broken, {}); }),
              std::string("'") + missing + "'");
  }
}

}  // namespace bedrock_format_test
