#include "qorv_inference/lm_invoker/openai/format.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/schema/attachment.hpp"

namespace format_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::openai::format_messages;
using qorv_inference::lm_invoker::openai::parse_attachment;
using qorv_inference::lm_invoker::openai::parse_url_attachment;
using qorv_inference::schema::Message;
using qorv_inference::schema::Thinking;
using qorv_inference::schema::ToolCall;
using qorv_inference::schema::ToolResult;
using qorv_inference::schema::attachment::Attachment;

std::shared_ptr<const Attachment> png() {
  // The eight signature bytes are enough for the MIME detection.
  auto a = std::make_shared<Attachment>(
      Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), std::string("a.png")));
  return a;
}

ToolCall call(std::string id, Json args) {
  ToolCall c;
  c.id = std::move(id);
  c.name = "get_weather";
  c.args = std::move(args);
  return c;
}

Thinking thought(std::string id, std::string text) {
  Thinking t;
  t.id = std::move(id);
  t.thinking = std::move(text);
  return t;
}

TEST(OpenAIFormat, ConversationsBecomeInputItemsInOrder) {
  ToolResult r1{.id = "c1", .output = "12C"};
  ToolResult r2{.id = "c2", .output = "9C"};
  struct Case {
    const char* what;
    std::vector<Message> messages;
    Json expected;
  };
  const Case cases[] = {
      {"user and assistant texts",
       {Message::user(std::string("Hi")), Message::assistant(std::string("Hello"))},
       Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"Hi"}]},
                      {"role":"assistant","content":[{"type":"output_text","text":"Hello"}]}])")},
      {"a system message that is not first keeps its role",
       {Message::user(std::string("a")), Message::system(std::string("s"))},
       Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"a"}]},
                      {"role":"system","content":[{"type":"input_text","text":"s"}]}])")},
      {"thinking then tool call: top-level items, no message entry",
       {Message::assistant({thought("rs_1", "plan"), call("c1", Json::object())})},
       Json::parse(
           R"([{"type":"reasoning","id":"rs_1","summary":[{"text":"plan","type":"summary_text"}]},
                      {"type":"function_call","call_id":"c1","name":"get_weather","arguments":"{}"}])")},
      {"two tool results",
       {Message::user({r1, r2})},
       Json::parse(R"([{"type":"function_call_output","call_id":"c1","output":"12C"},
                      {"type":"function_call_output","call_id":"c2","output":"9C"}])")},
      // The tool loop's assistant message: text and calls. The calls stand around the
      // message entry, which holds only output text.
      {"text between thinking and parallel tool calls",
       {Message::assistant({thought("rs_1", "plan"), std::string("Checking."),
                            call("c1", Json{{"city", "Oslo"}}),
                            call("c2", Json{{"city", "Bergen"}})})},
       Json::parse(
           R"([{"type":"reasoning","id":"rs_1","summary":[{"text":"plan","type":"summary_text"}]},
                      {"role":"assistant","content":[{"type":"output_text","text":"Checking."}]},
                      {"type":"function_call","call_id":"c1","name":"get_weather","arguments":"{\"city\": \"Oslo\"}"},
                      {"type":"function_call","call_id":"c2","name":"get_weather","arguments":"{\"city\": \"Bergen\"}"}])")},
      {"text, tool result, text keeps content order",
       {Message::user({std::string("before"), r1, std::string("after")})},
       Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"before"}]},
                      {"type":"function_call_output","call_id":"c1","output":"12C"},
                      {"role":"user","content":[{"type":"input_text","text":"after"}]}])")},
      // Several summary parts of one reasoning item come back as that one item.
      {"summary parts of one reasoning item regroup by id",
       {Message::assistant({thought("rs_1", "A"), thought("rs_1", "B"), thought("rs_2", "C"),
                            std::string("done")})},
       Json::parse(
           R"([{"type":"reasoning","id":"rs_1","summary":[{"text":"A","type":"summary_text"},{"text":"B","type":"summary_text"}]},
                      {"type":"reasoning","id":"rs_2","summary":[{"text":"C","type":"summary_text"}]},
                      {"role":"assistant","content":[{"type":"output_text","text":"done"}]}])")},
      {"an empty message adds nothing",
       {Message::user(std::vector<qorv_inference::schema::MessageContent>{})},
       Json::array()},
      {"non-ASCII arguments are escaped as the JSON writer does",
       {Message::assistant({call("c1", Json{{"city", "Tromsø"}})})},
       Json::parse(
           R"([{"type":"function_call","call_id":"c1","name":"get_weather","arguments":"{\"city\": \"Troms\\u00f8\"}"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_messages(c.messages), c.expected);
  }
}

TEST(OpenAIFormat, AttachmentsBecomeImageAndFileParts) {
  auto image = png();
  Json part = parse_attachment(*image);
  // "detail" is required on an image part; bytes and URLs get the same default.
  EXPECT_EQ(
      part,
      Json({{"detail", "auto"}, {"type", "input_image"}, {"image_url", image->to_data_url()}}));

  auto detailed = std::make_shared<Attachment>(*image);
  detailed->with_kwargs(qorv_inference::schema::ModelProvider::OPENAI,
                        Json{{"detail", "high"}, {"type", "hijack"}, {"image_url", "x"}});
  Json with_options = parse_attachment(*detailed);
  EXPECT_EQ(with_options.dump(),
            Json({{"detail", "high"}, {"type", "input_image"}, {"image_url", image->to_data_url()}})
                .dump());

  Attachment text = Attachment::from_bytes("plain words", std::string("notes.txt"));
  Json file = parse_attachment(text);
  EXPECT_EQ(file["type"], "input_file");
  EXPECT_EQ(file["filename"], "notes.txt");
  EXPECT_EQ(file["file_data"], text.to_data_url());

  qorv_inference::schema::attachment::UploadedAttachment uploaded("file-1", "openai");
  EXPECT_EQ(parse_attachment(uploaded), Json({{"type", "input_file"}, {"file_id", "file-1"}}));

  qorv_inference::schema::attachment::URLAttachment pic(
      Json{{"url", "https://x.test/a.jpg"}, {"mime_type", "image/jpeg"}});
  EXPECT_EQ(parse_url_attachment(pic).dump(),
            R"({"detail":"auto","type":"input_image","image_url":"https://x.test/a.jpg"})");
  qorv_inference::schema::attachment::URLAttachment doc(
      Json{{"url", "https://x.test/a.pdf"}, {"mime_type", "application/pdf"}});
  EXPECT_EQ(parse_url_attachment(doc).dump(),
            R"({"type":"input_file","file_url":"https://x.test/a.pdf"})");
}

}  // namespace format_test
