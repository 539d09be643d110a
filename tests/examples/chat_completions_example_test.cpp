/*
 * Runs the built chat example as a separate program against a scripted local HTTP server and
 * compares its output and exit status, here for the chat completions route. The fixture skips when
 * the example is absent and clears OPENAI_API_KEY first. Tests that need the error text go through
 * run_shell, which merges both output streams; the others pass their arguments directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_process.hpp"

namespace chat_completions_example_test {

using namespace std::chrono_literals;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

// Follows the link to the running test binary and looks in its directory, so the result does not
// depend on the working directory.
std::string example_path() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "examples_01_chat").string();
}

// stdout and stderr together, as a user sees them.
std::pair<std::string, int> run_shell(const std::string& command) {
  // The shell parses `command`, so spaces and characters such as ? act as shell syntax unless the
  // caller quotes them.
  return qorv_testing::ScriptedProcess::run({"/bin/sh", "-c", command + " 2>&1"}, 20s);
}

class ChatCompletionsExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(example_path())) GTEST_SKIP() << "examples not built";
    // A key set in the surrounding environment would otherwise replace the "unused" one expected
    // below.
    unsetenv("OPENAI_API_KEY");
  }
};

TEST_F(ChatCompletionsExample, AsksALocalServerOverChatCompletions) {
  // Two responses for two runs of the example: plain JSON first, then the event stream.
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [](const ReceivedRequest& r) {
              // A local server takes any key.
              EXPECT_EQ(r.headers.get("Authorization"), "Bearer unused");
              // The command line names no model, so this is the one the example picks by itself.
              EXPECT_THAT(r.body, HasSubstr("\"model\":\"llama3.2\""));
              // Three separate arguments arrive as one prompt joined by spaces.
              EXPECT_THAT(r.body, HasSubstr("Weather in Oslo?"));
            },
        .response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/text.json"))},
       {.response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt"))}});
  auto [out, status] =
      qorv_testing::ScriptedProcess::run({example_path(), "--base-url", server.url("/v1"), "Weather", "in", "Oslo?"},
                                         20s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Hello! How can I assist you today? 😊\nTokens: input 19, output 10\n");
  auto [streamed, stream_status] =
      qorv_testing::ScriptedProcess::run({example_path(), "--stream", "--base-url", server.url("/v1"), "Hi"},
                                         20s);
  EXPECT_EQ(stream_status, 0);
  // Streaming must print exactly what the plain call printed, token line included.
  EXPECT_EQ(streamed, out);
  server.verify();
}

// With no server listening the example names the connection error, its cause and the URL,
// and exits 1.
TEST_F(ChatCompletionsExample, NothingListeningNamesTheUrlAndExitsOne) {
  std::string url;
  {
    // Lives only long enough to supply a URL; the block ends before the example starts, so nothing
    // answers there.
    ScriptedHttpServer server({});
    url = server.url("/v1");
  }
  auto [out, status] =
      run_shell(example_path() + " --base-url " + url + " Hello");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, ::testing::StartsWith("Error QORV-INF-API-CONNECTION: "));
  EXPECT_THAT(out, HasSubstr("\nProvider said: Cannot connect to "));
  EXPECT_THAT(out, ::testing::EndsWith("\nURL: " + url + "\n"));
}

TEST_F(ChatCompletionsExample, ProvidersNeedTheirKeyVariable) {
  // SetUp clears only the OpenAI variable, so this one is removed here.
  unsetenv("GROQ_API_KEY");
  auto [out, status] = run_shell(example_path() + " --model groq/llama-3.1-8b-instant Hi");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "Error: If credentials are not provided, the GROQ_API_KEY environment variable must "
            "be set.\n");
}

}  // namespace chat_completions_example_test
