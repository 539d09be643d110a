// The chat answer read as its view's members: the output made from the members the
// component reads off the message is the output of the answer's view, for every recorded
// answer, the shapes around their edges and each setting the output reads; members read
// from a view give the same; an answer without outputs comes whole, and one whose JSON form
// is refused is refused the same way.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"
#include "qorv_inference/lm_invoker/xai/sdk.hpp"
#include "tests/qorv_inference/lm_invoker/xai/answer_fixture.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

// Named: the folder's tests share a unit, where another file's helpers have these names.
namespace xai_answer_members_test {

using qorv_core::Json;
namespace sdk = qorv_inference::lm_invoker::xai;
namespace qs = qorv_inference::schema;

using xai_answer_fixture::answer_with;
using xai_answer_fixture::client;
using xai_answer_fixture::ending;
const Json& KWARGS = xai_answer_fixture::kwargs();

// Each setting the processors read, alone, and all of them at once.
std::vector<std::pair<std::string, sdk::OutputSettings>> settings_cases() {
  std::vector<std::pair<std::string, sdk::OutputSettings>> cases;
  cases.emplace_back("none", sdk::OutputSettings{});
  sdk::OutputSettings thinking;
  thinking.thinking_enabled = true;
  cases.emplace_back("thinking", thinking);
  sdk::OutputSettings tools;
  tools.has_tools = true;
  tools.tool_names = {"get_weather", "get_time", "n"};
  cases.emplace_back("tools", tools);
  sdk::OutputSettings unnamed;
  unnamed.has_tools = true;
  cases.emplace_back("tools none named", unnamed);
  sdk::OutputSettings code;
  code.code_interpreter = true;
  cases.emplace_back("code", code);
  sdk::OutputSettings structured;
  structured.structured = [](std::string_view text) {
    return qs::StructuredOutput(Json{{"text", std::string(text)}});
  };
  cases.emplace_back("structured", structured);
  sdk::OutputSettings all = tools;
  all.thinking_enabled = true;
  all.code_interpreter = true;
  all.structured = structured.structured;
  cases.emplace_back("all", all);
  return cases;
}

std::string shown(const qs::LMOutput& output) {
  Json j;
  to_json(j, output);
  return j.dump();
}

TEST(XAIAnswerMembersTest, TheOutputOfTheMembersIsTheOutputOfTheView) {
  ASSERT_NE(xai_testing::Servers::get().plain, nullptr);
  auto answers = xai_answer_fixture::answers();
  answers.emplace_back("counts", xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
                                     R"({"outputs": [{"message": {"content": "x"}}],
      "usage": {"completion_tokens": 1, "prompt_tokens": 20, "total_tokens": 21,
       "reasoning_tokens": 6, "cached_prompt_text_tokens": 7,
       "server_side_tools_used": ["SERVER_SIDE_TOOL_X_SEARCH"]}})"));
  const auto settings = settings_cases();
  auto c = client();
  for (auto& [name, response] : answers) {
    SCOPED_TRACE(name);
    answer_with(response);
    const sdk::SdkChatAnswer answer = qorv_testing::run_loop(c->chat_answer(KWARGS));
    for (const auto& [setting, s] : settings) {
      SCOPED_TRACE(setting);
      const qs::LMOutput expected = sdk::process_standard_output(answer.view, s);
      sdk::SdkChatMembers members = qorv_testing::run_loop(c->chat_members(KWARGS));
      EXPECT_FALSE(members.whole.has_value());
      const qs::LMOutput read = sdk::process_standard_output(std::move(members), s);
      EXPECT_EQ(read, expected) << shown(read) << "\n" << shown(expected);
      const qs::LMOutput of_view =
          sdk::process_standard_output(sdk::chat_members_of_view(Json(answer.view)), s);
      EXPECT_EQ(of_view, expected) << shown(of_view) << "\n" << shown(expected);
    }
  }
}

TEST(XAIAnswerMembersTest, AnAnswerWithoutOutputsComesWholeAndAnUnreadableOneIsRefusedAlike) {
  ASSERT_NE(xai_testing::Servers::get().plain, nullptr);
  answer_with(xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
      R"({"id": "resp-empty", "usage": {"prompt_tokens": 3}})"));
  auto c = client();
  const sdk::SdkChatAnswer answer = qorv_testing::run_loop(c->chat_answer(KWARGS));
  const sdk::SdkChatMembers members = qorv_testing::run_loop(c->chat_members(KWARGS));
  ASSERT_TRUE(answer.whole.has_value());
  ASSERT_TRUE(members.whole.has_value());
  EXPECT_EQ(*members.whole, *answer.whole);

  // A time past year 9999 has no JSON form.
  xai_api::GetChatCompletionResponse late =
      xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
          R"({"outputs": [{"message": {"content": "x"}}]})");
  late.mutable_created()->set_seconds(253402300800);
  answer_with(late);
  const std::exception_ptr by_view = qorv_testing::run_loop_error(c->chat_answer(KWARGS));
  const std::exception_ptr by_members = qorv_testing::run_loop_error(c->chat_members(KWARGS));
  ASSERT_TRUE(by_view);
  ASSERT_TRUE(by_members);
  EXPECT_EQ(ending(by_members), ending(by_view));
}

}  // namespace xai_answer_members_test
