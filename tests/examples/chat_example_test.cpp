/*
 * Runs the built chat example against scripted HTTP responses and checks what a user gets: the
 * answer with its token line, refusals, failures and the usage text. Each test sets up its server
 * first, because the server's URL goes into the example's arguments. The fixture sets a fixed
 * OPENAI_API_KEY, which the first test expects back in the Authorization header. Tests that look
 * at standard error use example_runner, which returns the two output streams apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_process.hpp"
#include "tests/examples/example_runner.hpp"

namespace chat_example_test {

using namespace std::chrono_literals;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

// The example is built beside the test programs.
std::string example_path() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "examples_01_chat").string();
}

class ChatExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(example_path())) GTEST_SKIP() << "examples not built";
    // The last argument makes setenv replace a value that is already there, so a real key in the
    // environment does not reach the tests.
    setenv("OPENAI_API_KEY", "sk-example", 1);
  }
};

TEST_F(ChatExample, PrintsTheAnswerAndTheTokenUsage) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/responses",
        .check =
            [](const ReceivedRequest& r) {
              // Ties the request to the key from SetUp.
              EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-example");
              // The "openai/" prefix of the --model argument selects the provider and is not sent
              // as part of the model name.
              EXPECT_THAT(r.body, HasSubstr("\"model\":\"gpt-test\""));
              EXPECT_THAT(r.body, HasSubstr("Weather in Oslo?"));
            },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"))}});
  auto [out, status] =
      qorv_testing::ScriptedProcess::run({example_path(), "--model", "openai/gpt-test", "--base-url",
                                          server.url("/v1"), "Weather", "in", "Oslo?"},
                                         20s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "The weather in Oslo is 12 °C and cloudy.\nTokens: input 21, output 12\n");
  server.verify();
}

TEST_F(ChatExample, StreamsTheTextAsItArrives) {
  ScriptedHttpServer server({{.response = ScriptedResponse::sse(
                                  qorv_testing::chunks_sse("openai/text.chunks.txt", false))}});
  auto [out, status] = qorv_testing::ScriptedProcess::run(
      {example_path(), "--model", "openai/gpt-4.1", "--stream", "--base-url", server.url("/v1"), "Hi"}, 20s);
  EXPECT_EQ(status, 0);
  // The same text as in the test above, so streamed and plain output have to agree down to the
  // token line.
  EXPECT_EQ(out, "The weather in Oslo is 12 °C and cloudy.\nTokens: input 21, output 12\n");
}

TEST_F(ChatExample, AStreamedRefusalIsPrintedAsTheStandardCallPrintsIt) {
  // Each pass gets its own server and the same expectations, so the two modes cannot drift apart.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    ScriptedHttpServer server(
        {{.response = stream ? ScriptedResponse::sse(
                                   qorv_testing::chunks_sse("openai/refusal.chunks.txt", false))
                             : ScriptedResponse::json(
                                   200, qorv_testing::read_fixture("openai/refusal.json"))}});
    std::vector<std::string> args = {example_path(), "--model", "openai/gpt-4.1", "--base-url",
                                     server.url("/v1"), "Hi"};
    // Position 1 is just after the program path, giving path, --stream, --model and so on; at
    // position 0 the flag would be taken for the program to run.
    if (stream) args.insert(args.begin() + 1, "--stream");
    auto [out, status] = qorv_testing::ScriptedProcess::run(args, 20s);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "I can't help with that.\nTokens: input 15, output 7\n");
  }
}

// A 200 whose body is no response object is a failure, never an empty answer.
TEST_F(ChatExample, ABodyThatIsNoResponseExitsNonZero) {
  // In order: an empty body, JSON null, an array, a bare string, and an object that has an id but
  // no output.
  for (const char* body : {"", "null", "[]", "\"text\"", "{\"id\": \"r\"}"}) {
    SCOPED_TRACE(body);
    ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body)}});
    auto [out, status] = qorv_testing::ScriptedProcess::run(
        {example_path(), "--model", "openai/gpt-4.1", "--base-url", server.url("/v1"), "Hi"}, 20s);
    // Any non-zero status will do here; the point is that a 200 alone does not count as success.
    EXPECT_NE(status, 0);
    // Nothing may be printed that a calling script could take for an answer.
    EXPECT_EQ(out, "");
  }
}

// The provider's own message and the URL called reach the user, beside the error's code.
TEST_F(ChatExample, AFailureExitsNonZeroNamingTheProvidersMessageAndTheUrl) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            401,
            R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})")}});
  // Kept in a variable because it is used twice: inside the model id and in the expected URL line.
  const std::string url = server.url("/v1");
  // The base URL travels inside the model id, between the provider prefix and ":m", so no
  // --base-url is passed. The URL line checked below must show it without that prefix and suffix.
  auto run = example_runner::run_example(
      "01_chat", {"--model", "openai-chat-completions/" + url + ":m", "Hi"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");  // the error goes to standard error
  EXPECT_THAT(run.err, ::testing::StartsWith("Error QORV-INF-AUTH: "));
  EXPECT_THAT(run.err, HasSubstr("\nProvider said: Incorrect API key provided\n"));
  EXPECT_THAT(run.err, HasSubstr("\nURL: " + url + "\n"));
}

TEST_F(ChatExample, WithoutAPromptPrintsItsUsage) {
  // A flag but no prompt words. No server is started, since the example is expected to stop before
  // it sends a request.
  auto run = example_runner::run_example("01_chat", {"--stream"});
  // Status 2 marks wrong usage, apart from the 1 expected for a failed call.
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, ::testing::StartsWith("usage: 01_chat [--model ID]"));
  EXPECT_THAT(run.err, HasSubstr("placeholder key when OPENAI_API_KEY is unset"));
}

}  // namespace chat_example_test
