#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "tests/examples/example_runner.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"

// Examples 02-10, each run as a user runs it against a scripted provider on loopback, judged
// by what it prints and its exit code.
namespace tour_examples_test {

using example_runner::run_example;
using qorv_core::Json;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string local(const ScriptedHttpServer& server, const std::string& model = "m") {
  return "openai-chat-completions/" + server.url("/v1") + ":" + model;
}

// A completion whose text is `text`, from the answer fixture.
std::string completion(const std::string& text) {
  Json body = qorv_testing::fixture_json("examples/answer.json");
  body["choices"][0]["message"]["content"] = text;
  return body.dump();
}

class TourExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(example_runner::example_path("02_streaming"))) {
      GTEST_SKIP() << "examples not built";
    }
    unsetenv("OPENAI_API_KEY");
    setenv("ANTHROPIC_API_KEY", "sk-ant-example", 1);
  }
};

// --base-url alone aims an example at another server: the default model goes there, not to
// the default local URL.
TEST_F(TourExample, BaseUrlAloneAimsTheDefaultModelAtThatServer) {
  for (const char* name :
       {"02_streaming", "03_tools", "04_structured", "05_errors", "06_concurrency", "10_tracing"}) {
    SCOPED_TRACE(name);
    ScriptedHttpServer server({}, {.fallback = [](const ReceivedRequest&) {
                                     return ScriptedResponse::json(
                                         401, R"({"error":{"message":"no key","type":"x"}})");
                                   }});
    std::vector<std::string> args = {"--base-url", server.url("/m/401/v1")};
    if (std::string(name) == "06_concurrency") {
      args.insert(args.end(), {"--count", "1"});
    } else {
      args.push_back("Hi");
    }
    auto run = run_example(name, args);
    EXPECT_NE(run.status, 0);
    const auto received = server.received();
    ASSERT_FALSE(received.empty()) << run.err;
    EXPECT_THAT(received[0].target, StartsWith("/m/401/v1/"));
  }
}

// Every example prints its usage and exits 2 when its arguments are not enough.
TEST_F(TourExample, EachPrintsItsUsageWithoutArguments) {
  for (const char* name : {"02_streaming", "03_tools", "04_structured", "05_errors",
                           "07_request_processor", "08_embeddings", "09_decisions",
                           "10_tracing"}) {
    SCOPED_TRACE(name);
    auto run = run_example(name, {});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, StartsWith(std::string("usage: ") + name));
    EXPECT_EQ(run.out, "");
  }
  auto run = run_example("06_concurrency", {"--count", "0"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, StartsWith("usage: 06_concurrency"));
}

TEST_F(TourExample, StreamingTagsThinkingAndPrintsTextAsItComes) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [](const ReceivedRequest& r) {
              const auto body = Json::parse(r.body);
              EXPECT_EQ(body["stream"], true);
              EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather");
            },
        .response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("openai_chat_completions/reasoning.chunks.txt"))}});
  auto run = run_example("02_streaming", {"--model", local(server), "--thinking", "9.11", "or",
                                          "9.8?"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "[thinking] Compare the tenths: 1 is less than 8, so 9.11 < 9.8.\n[/thinking]\n"
            "9.11 is smaller than 9.8.\n");
  server.verify();
}

// A tool call's input streams as "code" events; the parsed call is in the output.
TEST_F(TourExample, StreamingShowsToolCallEvents) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/messages",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("x-api-key"), "sk-ant-example");
            },
        .response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("anthropic/parallel_tool_use.chunks.txt", false))}});
  auto run = run_example("02_streaming", {"--model", "anthropic/claude-sonnet-4-5", "--base-url",
                                          server.url(""), "Weather", "in", "Oslo?"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("[tool input] "));
  EXPECT_THAT(run.out, HasSubstr("\nTool call: get_weather {"));
  server.verify();
}

// The loop runs both tools on the first answer's calls and sends their results back.
TEST_F(TourExample, ToolsRunTheLoopUntilTheModelAnswers) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [](const ReceivedRequest& r) {
              const auto body = Json::parse(r.body);
              ASSERT_EQ(body["tools"].size(), 2u);
              EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather");
              EXPECT_EQ(body["tools"][1]["function"]["name"], "get_local_time");
            },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("examples/tool_calls.json"))},
       {.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [](const ReceivedRequest& r) {
              const auto messages = Json::parse(r.body)["messages"];
              std::vector<std::string> answered;
              for (const auto& m : messages) {
                if (m["role"] == "tool") answered.push_back(m["tool_call_id"].get<std::string>());
              }
              EXPECT_EQ(answered, (std::vector<std::string>{"call_weather", "call_time"}));
              EXPECT_THAT(r.body, HasSubstr("14:05"));
            },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("examples/answer.json"))}});
  auto run = run_example("03_tools", {"--model", local(server), "Weather", "and", "time?"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The two tools run concurrently: their lines come in either order.
  EXPECT_THAT(run.out, HasSubstr("[tool] get_weather(Oslo)\n"));
  EXPECT_THAT(run.out, HasSubstr("[tool] get_local_time(Oslo)\n"));
  EXPECT_THAT(run.out, ::testing::EndsWith(
                           "\nIn Oslo it is 12 °C and cloudy, and the time is 14:05.\n"));
  server.verify();
}

TEST_F(TourExample, StructuredReadsTheAnswerBackAsTheStruct) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [](const ReceivedRequest& r) {
              const auto format = Json::parse(r.body)["response_format"];
              EXPECT_EQ(format["type"], "json_schema");
              EXPECT_EQ(format["json_schema"]["name"], "City");
            },
        .response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/structured.json"))}});
  auto run = run_example("04_structured", {"--model", local(server), "Oslo?"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Oslo has 709037 inhabitants.\n");
  server.verify();
}

struct ErrorCase {
  const char* name;
  ScriptedResponse response;
  std::vector<std::string> flags;
  const char* says;
};

// Each way a call ends is told apart: by class, by code, both time-outs, cancellation.
TEST_F(TourExample, ErrorsTellEachFailureApart) {
  const std::vector<ErrorCase> cases = {
      {"rate limit by class",
       ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "7"}}),
       {},
       "Rate limited (QORV-INF-RATE-LIMIT), retry after 7 s\n"},
      {"auth by code, with the provider's message",
       ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided"}})"),
       {},
       "Check the key (QORV-INF-AUTH)\nProvider said: Incorrect API key provided\n"},

      {"the attempt's deadline", ScriptedResponse::stall(), {"--timeout", "0.3"},
       "Attempt time-out: "},
      {"cancelled through Asio", ScriptedResponse::stall(), {"--cancel-after-ms", "200"},
       "Cancelled: no answer within 200 ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({{.response = c.response}});
    std::vector<std::string> args = {"--model", local(server)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("Hi");
    auto run = run_example("05_errors", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, StartsWith(c.says));
  }
}

// A client time-out shorter than the attempt's ends the wait as the provider's time-out.
TEST_F(TourExample, ErrorsTellTheClientTimeOutFromTheAttemptDeadline) {
  ScriptedHttpServer server({{.response = ScriptedResponse::stall()}});
  auto run = run_example("05_errors", {"--model", "anthropic/claude-sonnet-4-5", "--base-url",
                                       server.url(""), "--timeout", "20", "--client-timeout",
                                       "0.2", "Hi"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Client time-out (QORV-INF-API-TIMEOUT)\nURL: " + server.url("") + "\n");
}

// Twenty calls on one thread; each answer is printed beside its own question.
TEST_F(TourExample, ConcurrencyGathersTwentyAnswersInOrder) {
  std::atomic<int> calls{0};
  ScriptedHttpServer server({}, {.fallback = [&](const ReceivedRequest& r) {
                                   ++calls;
                                   const std::string text =
                                       Json::parse(r.body)["messages"][0]["content"][0]["text"];
                                   const auto n = std::stoi(text.substr(8));
                                   return ScriptedResponse::json(200,
                                                                 completion(std::to_string(n * n)));
                                 }});
  auto run = run_example("06_concurrency", {"--model", local(server)});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string expected;
  for (int n = 1; n <= 20; ++n) expected += std::to_string(n) + " squared: " + std::to_string(n * n) + "\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(calls.load(), 20);
}

TEST_F(TourExample, EmbeddingsCompareEachTextWithTheFirst) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/embeddings",
        .check =
            [](const ReceivedRequest& r) {
              const auto body = Json::parse(r.body);
              EXPECT_EQ(body["model"], "nomic-embed-text");
              EXPECT_EQ(body["input"], Json::array({"cat", "kitten", "stocks"}));
              EXPECT_EQ(r.headers.get("Authorization"), "Bearer unused");
            },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("examples/embeddings.json"))}});
  auto run =
      run_example("08_embeddings", {"--base-url", server.url("/v1"), "cat", "kitten", "stocks"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "3 vectors of 3 dimensions\n0.800  \"cat\" ~ \"kitten\"\n0.000  \"cat\" ~ \"stocks\"\n");
  server.verify();
}

TEST_F(TourExample, DecisionsAnswerEachQuestionByName) {
  setenv("OPENAI_API_KEY", "sk-example", 1);
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/decisions",
        .check =
            [](const ReceivedRequest& r) {
              const auto questions = Json::parse(r.body)["questions"];
              ASSERT_EQ(questions.size(), 3u);
              EXPECT_EQ(questions[0]["type"], "predicate");
              EXPECT_EQ(questions[1]["type"], "choice");
              EXPECT_EQ(questions[2]["type"], "score");
              EXPECT_THAT(r.body, HasSubstr("Checkout fails"));
            },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("examples/decisions.json"))}});
  auto run = run_example("09_decisions", {"--model", "openai/decider", "--base-url",
                                          server.url("/v1"), "Checkout", "fails"});
  unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "urgent: probability 0.9\nteam: payments\nseverity: score 3\n");
  server.verify();
}

// The loopback server is the collector: the call's span reaches it, with the prompt only
// when content capture is on.
TEST_F(TourExample, TracingSendsTheCallsSpanToTheCollector) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "capture" : "no capture");
    ScriptedHttpServer model(
        {{.response = ScriptedResponse::json(200, completion("Hello there."))}});
    ScriptedHttpServer collector(
        {{.method = "POST", .target = "/v1/traces", .response = ScriptedResponse::json(200, "{}")}});
    std::vector<std::string> args = {"--model", local(model), "--collector",
                                     collector.url("/v1/traces")};
    if (capture) args.push_back("--capture");
    args.push_back("Say hello");
    auto run = run_example("10_tracing", args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Hello there.\n");
    collector.verify();
    const auto received = collector.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_THAT(received[0].body, HasSubstr("\"service.name\""));
    EXPECT_THAT(received[0].body, HasSubstr("\"chat m\""));
    EXPECT_EQ(received[0].body.find("Say hello") != std::string::npos, capture);
  }
}

struct FailureCase {
  const char* example;
  // The arguments after the server's URL is known: "URL" stands for server.url("/v1").
  std::vector<std::string> args;
};

// A refused key is reported, never swallowed: the code, the provider's own message and the
// URL called, on standard error, and exit 1.
TEST_F(TourExample, EachReportsAFailureWithTheProvidersMessageAndTheUrl) {
  const std::vector<FailureCase> cases = {
      {"02_streaming", {"--model", "LOCAL", "Hi"}},
      {"03_tools", {"--model", "LOCAL", "Hi"}},
      {"04_structured", {"--model", "LOCAL", "Hi"}},
      {"06_concurrency", {"--model", "LOCAL", "--count", "3"}},
      {"08_embeddings", {"--base-url", "URL", "a", "b"}},
      {"09_decisions", {"--model", "openai/decider", "--base-url", "URL", "Checkout fails"}},
      {"10_tracing", {"--model", "LOCAL", "--collector", "URL", "Hi"}},
  };
  setenv("OPENAI_API_KEY", "sk-wrong", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    ScriptedHttpServer server({}, {.fallback = [](const ReceivedRequest&) {
                                     return ScriptedResponse::json(
                                         401, R"({"error":{"message":"Incorrect API key provided"}})");
                                   }});
    std::vector<std::string> args;
    for (const auto& a : c.args) {
      args.push_back(a == "URL" ? server.url("/v1") : a == "LOCAL" ? local(server) : a);
    }
    auto run = run_example(c.example, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("Error QORV-INF-AUTH: "));
    EXPECT_THAT(run.err, HasSubstr("\nProvider said: Incorrect API key provided\n"));
    EXPECT_THAT(run.err, HasSubstr("\nURL: " + server.url("/v1") + "\n"));
  }
  unsetenv("OPENAI_API_KEY");
}

}  // namespace tour_examples_test
