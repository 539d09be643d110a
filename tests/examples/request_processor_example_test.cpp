#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qorv_core/json.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_process.hpp"

namespace request_processor_example_test {

using namespace std::chrono_literals;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

std::string example_path() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "examples_07_request_processor").string();
}

std::string completion(const std::string& text) {
  return qorv_core::Json{
      {"id", "c"},
      {"object", "chat.completion"},
      {"model", "m"},
      {"choices", qorv_core::Json::array({qorv_core::Json{
                      {"index", 0},
                      {"message", qorv_core::Json{{"role", "assistant"}, {"content", text}}},
                      {"finish_reason", "stop"}}})}}
      .dump();
}

class RequestProcessorExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(example_path())) GTEST_SKIP() << "examples not built";
  }
};

TEST_F(RequestProcessorExample, FallsBackToTheNextModelAndPrintsItsAnswer) {
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1/chat/completions",
       .check =
           [](const ReceivedRequest& r) {
             const auto body = qorv_core::Json::parse(r.body);
             EXPECT_EQ(body["model"], "primary");
             EXPECT_EQ(body["messages"][0]["content"][0]["text"],
                       "You are a concise assistant. Answer in Norwegian.");
             EXPECT_EQ(body["messages"].size(), 4u);
           },
       .response = ScriptedResponse::json(429, R"({"error": {"message": "slow down"}})")},
      {.method = "POST",
       .target = "/v1/chat/completions",
       .check =
           [](const ReceivedRequest& r) {
             EXPECT_THAT(r.body, HasSubstr("\"model\":\"backup\""));
             EXPECT_THAT(r.body, HasSubstr("What is a fjord?"));
           },
       .response = ScriptedResponse::json(200, completion("Ein fjord er ein lang havarm."))},
  });
  const std::string base = "openai-chat-completions/" + server.url("/v1") + ":";
  auto [out, status] = qorv_testing::ScriptedProcess::run(
      {example_path(), "--model", base + "primary", "--fallback", base + "backup", "--language",
       "Norwegian", "What", "is", "a", "fjord?"},
      20s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Ein fjord er ein lang havarm.\n");
  server.verify();
}

TEST_F(RequestProcessorExample, ExitsNonZeroWhenEveryModelFails) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(500, R"({"error": {"message": "down"}})")}});
  auto [out, status] = qorv_testing::ScriptedProcess::run(
      {example_path(), "--model", "openai-chat-completions/" + server.url("/v1") + ":m", "Hi"},
      20s);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  server.verify();
}

}  // namespace request_processor_example_test
