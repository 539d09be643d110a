#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/anthropic/format.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/schema/attachment.hpp"

namespace anthropic_format_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::AnthropicLMInvoker;
using qorv_inference::lm_invoker::AnthropicLMInvokerOptions;
using ::testing::HasSubstr;
namespace qa = qorv_inference::schema::attachment;
namespace anthropic = qorv_inference::lm_invoker::anthropic;

// Ephemeral: no client and no request is made.
std::shared_ptr<AnthropicLMInvoker> offline_invoker() {
  AnthropicLMInvokerOptions o;
  o.model_name = "claude-sonnet-4-6";
  o.api_key = qorv_core::Secret("sk-ant-test");
  return std::make_shared<AnthropicLMInvoker>(std::move(o));
}

qorv_inference::schema::AttachmentPtr inline_attachment(std::string data, std::string mime) {
  return std::make_shared<qa::Attachment>(std::move(data), "file", std::move(mime), "bin");
}

TEST(AnthropicFormat, AttachmentBlocksByKindAndSource) {
  auto invoker = offline_invoker();
  auto uploaded = std::make_shared<qa::UploadedAttachment>("file_011", "anthropic");
  uploaded->mime_type = "application/pdf";
  auto url_image = std::make_shared<qa::URLAttachment>(
      Json{{"url", "https://x.test/a.jpg"}, {"mime_type", "image/jpeg"}});
  auto url_pdf = std::make_shared<qa::URLAttachment>(
      Json{{"url", "https://x.test/a.pdf"}, {"mime_type", "application/pdf"}});
  struct Case {
    qorv_inference::schema::AttachmentPtr attachment;
    const char* block;
  };
  const std::vector<Case> cases = {
      {inline_attachment("\x89PNG\r\n", "image/png"),
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}})"},
      {inline_attachment("hi", "text/plain"),
       R"({"type":"document","source":{"type":"base64","media_type":"text/plain","data":"aGk="}})"},
      {inline_attachment("", "application/pdf"),
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":""}})"},
      {uploaded, R"({"type":"document","source":{"type":"file","file_id":"file_011"}})"},
      {url_image, R"({"type":"image","source":{"type":"url","url":"https://x.test/a.jpg"}})"},
      {url_pdf, R"({"type":"document","source":{"type":"url","url":"https://x.test/a.pdf"}})"},
  };
  for (const auto& c : cases) {
    qorv_inference::schema::MessageContent content = c.attachment;
    EXPECT_EQ(invoker->_parse_content(content).dump(), c.block) << c.attachment->mime_type;
  }
}

TEST(AnthropicFormat, MimeTypeWithoutExactlyOneSlashIsRefusedBeforeEncoding) {
  for (const char* mime : {"png", "image/png/x", ""}) {
    EXPECT_THROW(anthropic::parse_attachment(*inline_attachment("x", mime)), qorv_core::ValueError)
        << mime;
  }
}

TEST(AnthropicFormat, MessagesKeepOrderRolesAndOneBlockPerContent) {
  auto invoker = offline_invoker();
  qorv_inference::schema::ToolCall call{
      .id = "toolu_1", .name = "get_weather", .args = Json::object()};
  qorv_inference::schema::ToolCall call2{
      .id = "toolu_2", .name = "get_time", .args = Json{{"zone", "CET"}}};
  std::vector<qorv_inference::schema::Message> messages;
  messages.push_back(qorv_inference::schema::Message::user(
      {std::string("Look"), inline_attachment("hi", "image/gif"),
       qorv_inference::schema::MessageContent(call)}));
  messages.push_back(qorv_inference::schema::Message::user(
      {qorv_inference::schema::MessageContent(qorv_inference::schema::ToolResult{"toolu_1", "12C"}),
       qorv_inference::schema::MessageContent(
           qorv_inference::schema::ToolResult{"toolu_2", "9:00"})}));
  messages.push_back(qorv_inference::schema::Message::user(std::string("again")));
  messages.push_back(
      qorv_inference::schema::Message::assistant({qorv_inference::schema::MessageContent(call2)}));
  const Json expected = Json::parse(R"([
    {"role":"user","content":[
      {"type":"text","text":"Look"},
      {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"aGk="}},
      {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"toolu_1","content":"12C"},
      {"type":"tool_result","tool_use_id":"toolu_2","content":"9:00"}]},
    {"role":"user","content":[{"type":"text","text":"again"}]},
    {"role":"assistant","content":[
      {"type":"tool_use","id":"toolu_2","name":"get_time","input":{"zone":"CET"}}]}
  ])");
  EXPECT_EQ(invoker->_format_messages(messages).dump(), expected.dump());
  EXPECT_EQ(invoker->_format_messages({}), Json::array());
}

TEST(AnthropicFormat, ThinkingBlocksAndAForeignThinkingSkipped) {
  auto invoker = offline_invoker();
  qorv_inference::schema::Thinking signed_{
      .thinking = "Let me see", .type = "thinking", .data = "sig=="};
  qorv_inference::schema::Thinking redacted{
      .thinking = "never sent", .type = "redacted_thinking", .data = "opaque"};
  qorv_inference::schema::Thinking foreign{
      .id = "rs_1", .thinking = "summary", .type = "reasoning"};
  qorv_core::LogCapture capture;
  std::vector<qorv_inference::schema::Message> messages = {
      qorv_inference::schema::Message::assistant({qorv_inference::schema::MessageContent(signed_),
                                                  qorv_inference::schema::MessageContent(foreign),
                                                  qorv_inference::schema::MessageContent(redacted),
                                                  std::string("Done")})};
  const Json expected = Json::parse(R"([{"role":"assistant","content":[
      {"type":"thinking","thinking":"Let me see","signature":"sig=="},
      {"type":"redacted_thinking","data":"opaque"},
      {"type":"text","text":"Done"}]}])");
  EXPECT_EQ(invoker->_format_messages(messages).dump(), expected.dump());
  const auto debug = capture.texts("AnthropicLMInvoker", qorv_core::LogLevel::DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], HasSubstr("'reasoning'"));
}

TEST(AnthropicFormat, SystemMessageBecomesTheSystemKey) {
  auto invoker = offline_invoker();
  struct Case {
    const char* name;
    std::vector<qorv_inference::schema::Message> messages;
    const char* sent;
    const char* system;
  };
  const std::vector<Case> cases = {
      {"system then user",
       {qorv_inference::schema::Message::system(std::string("Be terse.")),
        qorv_inference::schema::Message::user(std::string("Hi"))},
       R"([{"role":"user","content":[{"type":"text","text":"Hi"}]}])",
       R"({"system":"Be terse."})"},
      {"lone system",
       {qorv_inference::schema::Message::system(std::string("Only me"))},
       R"([{"role":"user","content":[{"type":"text","text":"Only me"}]}])",
       "{}"},
      {"empty system",
       {qorv_inference::schema::Message::system(std::string("")),
        qorv_inference::schema::Message::user(std::string("Hi"))},
       R"([{"role":"user","content":[{"type":"text","text":"Hi"}]}])",
       "{}"},
  };
  for (const auto& c : cases) {
    auto [rest, system] = invoker->_handle_system_message(c.messages);
    EXPECT_EQ(invoker->_format_messages(rest).dump(), c.sent) << c.name;
    EXPECT_EQ(system.dump(), c.system) << c.name;
  }
}

TEST(AnthropicFormat, NativeToolEntries) {
  struct Case {
    const char* name;
    qorv_inference::schema::NativeTool tool;
    const char* entry;
  };
  const std::vector<Case> cases = {
      {"web search", qorv_inference::schema::NativeTool::web_search(),
       R"({"type":"web_search_20260209","name":"web_search","allowed_callers":["direct"]})"},
      {"web search with settings",
       qorv_inference::schema::NativeTool::web_search(
           Json{{"max_uses", 3}, {"allowed_callers", Json::array()}}),
       R"({"type":"web_search_20260209","name":"web_search","max_uses":3,"allowed_callers":[]})"},
      {"code interpreter", qorv_inference::schema::NativeTool::code_interpreter(),
       R"({"type":"code_execution_20250825","name":"code_execution"})"},
      {"code interpreter renamed",
       qorv_inference::schema::NativeTool::code_interpreter(Json{{"name", "run"}}),
       R"({"type":"code_execution_20250825","name":"run"})"},
      {"custom skill, no version",
       qorv_inference::schema::NativeTool::skill(
           std::nullopt, {.skill_id = "skill_01", .type_ = "custom"}, Json{{"ignored", true}}),
       R"({"type":"custom","skill_id":"skill_01","version":"latest"})"},
      {"skill id sent with its white space",
       qorv_inference::schema::NativeTool::skill(
           std::nullopt, {.skill_id = " xlsx ", .type_ = "anthropic", .version = "2"}),
       R"({"type":"anthropic","skill_id":" xlsx ","version":"2"})"},
  };
  for (const auto& c : cases) {
    auto entry = anthropic::format_native_tool(c.tool);
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(entry->dump(), c.entry) << c.name;
  }
  EXPECT_FALSE(
      anthropic::format_native_tool(qorv_inference::schema::NativeTool::image_generation()));
}

TEST(AnthropicFormat, SkillErrorsNameTheTypeFirst) {
  const std::string type_error =
      ". Must be one of: ['anthropic', 'custom']. Use 'anthropic' for Anthropic-published "
      "skills or 'custom' for your own deployed skills.";
  struct Case {
    const char* name;
    Json kwargs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank id", Json{{"type", "anthropic"}, {"skill_id", "   "}},
       "Skill id must be a non-empty value for skill tools."},
      {"missing id", Json{{"type", "custom"}},
       "Skill id must be a non-empty value for skill tools."},
      {"wrong type and no id", Json{{"type", "public"}},
       "Invalid skill type 'public'" + type_error},
      {"no type", Json{{"skill_id", "s"}}, "Invalid skill type None" + type_error},
  };
  for (const auto& c : cases) {
    qorv_inference::schema::NativeTool tool{.type = qorv_inference::schema::NativeToolType::SKILL,
                                            .kwargs = c.kwargs};
    try {
      (void)anthropic::format_native_tool(tool);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace anthropic_format_test
