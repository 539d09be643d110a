// The chat answer as the invoker reads it: the view the component builds from the answer's
// message is the view of the answer's JSON form, for every recorded answer and the shapes
// around their edges; an answer without outputs comes whole, and one whose JSON form is
// refused is refused the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"
#include "qorv_inference/lm_invoker/xai/sdk.hpp"
#include "tests/qorv_inference/lm_invoker/xai/answer_fixture.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace {

using qorv_core::Json;
namespace sdk = qorv_inference::lm_invoker::xai;

using xai_answer_fixture::answer_with;
using xai_answer_fixture::client;
using xai_answer_fixture::ending;
const Json& KWARGS = xai_answer_fixture::kwargs();

// How the whole-message call and the view call ended: "none", or their error.
std::vector<std::string> endings_of_both(sdk::SdkClient& c) {
  std::vector<std::string> endings;
  for (int kind = 0; kind < 2; ++kind) {
    try {
      if (kind == 0) {
        (void)qorv_testing::run_loop(c.chat_sample(KWARGS));
      } else {
        (void)qorv_testing::run_loop(c.chat_answer(KWARGS));
      }
      endings.emplace_back("none");
    } catch (...) {
      endings.push_back(ending(std::current_exception()));
    }
  }
  return endings;
}

TEST(XAIAnswerViewTest, TheViewOfTheMessageIsTheViewOfItsJsonForm) {
  ASSERT_NE(xai_testing::Servers::get().plain, nullptr);
  auto answers = xai_answer_fixture::answers();
  for (auto& [name, response] : answers) {
    SCOPED_TRACE(name);
    answer_with(response);
    auto c = client();
    const Json whole = qorv_testing::run_loop(c->chat_sample(KWARGS));
    sdk::SdkChatAnswer answer = qorv_testing::run_loop(c->chat_answer(KWARGS));
    EXPECT_FALSE(answer.whole.has_value());
    EXPECT_EQ(answer.view, sdk::response_view(whole));
  }
}

TEST(XAIAnswerViewTest, AnAnswerWithoutOutputsComesWholeAndAnUnreadableOneIsRefusedAlike) {
  ASSERT_NE(xai_testing::Servers::get().plain, nullptr);
  answer_with(xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
      R"({"id": "resp-empty", "usage": {"prompt_tokens": 3}})"));
  auto c = client();
  const Json whole = qorv_testing::run_loop(c->chat_sample(KWARGS));
  sdk::SdkChatAnswer answer = qorv_testing::run_loop(c->chat_answer(KWARGS));
  ASSERT_TRUE(answer.whole.has_value());
  EXPECT_EQ(*answer.whole, whole);

  // A time past year 9999 has no JSON form.
  xai_api::GetChatCompletionResponse late =
      xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
          R"({"outputs": [{"message": {"content": "x"}}]})");
  late.mutable_created()->set_seconds(253402300800);
  answer_with(late);
  const std::vector<std::string> endings = endings_of_both(*c);
  EXPECT_NE(endings[0], "none");
  EXPECT_EQ(endings[0], endings[1]);
}

// The usage and the time are read from the message without its JSON form: every count and
// the rarer members come out as that form has them, and a time at either end of the years
// the form takes is kept while one past them is refused alike.
TEST(XAIAnswerViewTest, UsageAndTimeReadFromTheMessageMatchTheirJsonForm) {
  ASSERT_NE(xai_testing::Servers::get().plain, nullptr);
  const std::string outputs = R"("outputs": [{"message": {"content": "x"}}])";
  const std::vector<std::pair<std::string, std::string>> usages = {
      {"counts", R"({"completion_tokens": 1, "prompt_tokens": 2, "total_tokens": 3,
         "prompt_text_tokens": 4, "prompt_image_tokens": 5, "reasoning_tokens": 6,
         "cached_prompt_text_tokens": 7, "num_sources_used": 8})"},
      {"some counts", R"({"reasoning_tokens": 9, "completion_tokens": -1})"},
      {"tools", R"({"prompt_tokens": 2, "server_side_tools_used": ["SERVER_SIDE_TOOL_X_SEARCH"]})"},
      {"cost", R"({"completion_tokens": 1, "cost_in_usd_ticks": "0"})"},
  };
  auto c = client();
  for (const auto& [name, usage] : usages) {
    SCOPED_TRACE(name);
    answer_with(xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
        "{" + outputs + R"(, "usage": )" + usage + "}"));
    const Json whole = qorv_testing::run_loop(c->chat_sample(KWARGS));
    sdk::SdkChatAnswer answer = qorv_testing::run_loop(c->chat_answer(KWARGS));
    EXPECT_EQ(answer.view, sdk::response_view(whole));
  }
  const std::vector<std::pair<std::int64_t, std::int32_t>> times = {
      {-62135596800, 0}, {253402300799, 999999999}, {-62135596801, 0}, {0, -1}, {0, 1000000000}};
  for (const auto& [seconds, nanos] : times) {
    SCOPED_TRACE(std::to_string(seconds) + "s " + std::to_string(nanos) + "ns");
    xai_api::GetChatCompletionResponse response =
        xai_testing::message_of_json<xai_api::GetChatCompletionResponse>("{" + outputs + "}");
    response.mutable_created()->set_seconds(seconds);
    response.mutable_created()->set_nanos(nanos);
    answer_with(response);
    const std::vector<std::string> endings = endings_of_both(*c);
    EXPECT_EQ(endings[0], endings[1]);
  }
}

}  // namespace
