#include "qorv_clients/openai/chat_completions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace chat_completions_test {

using namespace std::chrono_literals;
using qorv_clients::ProviderError;
using qorv_clients::openai::Client;
using qorv_clients::openai::ClientOptions;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

ClientOptions options_for(const ScriptedHttpServer& server) {
  ClientOptions options;
  options.api_key = qorv_core::Secret("sk-test");
  options.base_url = server.url("/v1");
  options.timeout = 2s;
  return options;
}

// Reads every chunk of one streamed call; the error it ended with, if any.
struct Read {
  std::vector<Json> chunks;
  std::exception_ptr error;
};

Read read_stream(ClientOptions options, Json body) {
  Read out;
  out.error = qorv_testing::run_for(
      [&]() -> Task<void> {
        Client client(std::move(options));
        auto chunks = co_await qorv_clients::openai::chat_completions_stream(client, std::move(body));
        while (auto chunk = co_await chunks.next()) out.chunks.push_back(*chunk);
        EXPECT_TRUE(chunks.done());
      },
      10s);
  return out;
}

TEST(ChatCompletionsClient, CreatePostsTheBodyAndReturnsTheCompletion) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
              EXPECT_EQ(Json::parse(r.body), Json({{"model", "m"}, {"messages", Json::array()}}));
            },
        .response = ScriptedResponse::json(200, R"({"id": "c1", "choices": []})")}});
  Json got;
  auto error = qorv_testing::run_for(
      [&]() -> Task<void> {
        Client client(options_for(server));
        Json body = {{"model", "m"}, {"messages", Json::array()}};
        got = co_await qorv_clients::openai::chat_completions_create(client, std::move(body));
      },
      10s);
  EXPECT_FALSE(error);
  EXPECT_EQ(got["id"], "c1");
  server.verify();
}

// Comments and empty events are skipped, "[DONE]" ends the stream, and chunks that carry an
// "error" member are returned for the caller to judge.
TEST(ChatCompletionsClient, StreamYieldsEveryChunkUpToDone) {
  const std::string sse =
      ": keep-alive\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data: {\"choices\":[],\"error\":{\"message\":\"late\"}}\n\n"
      "data: [DONE]\n\n"
      "data: {\"never\": true}\n\n";
  ScriptedHttpServer server({{.check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(Json::parse(r.body)["stream"], true);
                                    EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
                                  },
                              .response = ScriptedResponse::sse(sse, {3, 40, 41})}});
  Read r = read_stream(options_for(server), Json{{"model", "m"}});
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[1]["error"]["message"], "late");
}

TEST(ChatCompletionsClient, StreamFailuresAreProviderErrors) {
  struct Case {
    ScriptedResponse response;
    const char* type_name;
  } cases[] = {
      {ScriptedResponse::sse("data: {\"a\":1}\n\ndata: {not json}\n\n"), "openai.APIError"},
      {ScriptedResponse::sse("data: {\"a\":1}\n\n", {}, {}, false), "openai.APIConnectionError"},
      {ScriptedResponse::json(429,
                              R"({"error": {"message": "slow", "code": "rate_limit_exceeded"}})"),
       "openai.RateLimitError"},
  };
  for (auto& c : cases) {
    ScriptedHttpServer server({{.response = c.response}});
    Read r = read_stream(options_for(server), Json{{"model", "m"}});
    ASSERT_TRUE(r.error) << c.type_name;
    try {
      std::rethrow_exception(r.error);
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.type_name(), c.type_name);
    }
  }
}

TEST(ChatCompletionsClient, TheStreamIsWrittenByTheOneWriterAndReadWithTheBound) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::sse("data: " + std::string(5000, '[') + "\n\n")}});
  Read deep = read_stream(options_for(server), Json{{"model", "m"}});
  try {
    std::rethrow_exception(deep.error);
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.type_name(), "openai.APIError");
    EXPECT_EQ(e.message(), "The stream sent a chunk that nests JSON deeper than 1000 levels.");
  }
  // A prompt that is not UTF-8 never reaches the wire, streamed or not.
  Json bad = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", "\xFF"}}})}};
  Read refused = read_stream(options_for(server), bad);
  EXPECT_THROW(std::rethrow_exception(refused.error), qorv_core::ValueError);
  EXPECT_EQ(server.received().size(), 1u);
}

// Compatible servers that omit "[DONE]": complete once every choice finished (and the usage
// chunk came, when asked for); anything short of that is still a cut stream.
TEST(ChatCompletionsClient, AStreamWithoutDoneIsCompleteOnlyWhenEveryChoiceFinished) {
  const std::string a = R"(data: {"choices":[{"index":0,"delta":{"content":"a"}}]})" "\n\n";
  const std::string a_done = R"(data: {"choices":[{"index":0,"finish_reason":"stop"}]})" "\n\n";
  const std::string b = R"(data: {"choices":[{"index":1,"delta":{"content":"b"}}]})" "\n\n";
  const std::string usage = R"(data: {"choices":[],"usage":{"total_tokens":3}})" "\n\n";
  struct Case {
    const char* what;
    std::string sse;
    bool include_usage;
    bool complete;
  };
  const Case cases[] = {
      {"finished", a + a_done, false, true},
      {"no finish_reason", a, false, false},
      {"another choice still open", a + b + a_done, false, false},
      {"usage asked for and sent", a + a_done + usage, true, true},
      {"usage asked for, not sent", a + a_done, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(c.sse, {}, {}, false)}});
    Json body = {{"model", "m"}};
    if (c.include_usage) body["stream_options"] = {{"include_usage", true}};
    Read r = read_stream(options_for(server), body);
    EXPECT_EQ(r.error == nullptr, c.complete);
  }
}

// Servers that end with "data: [DONE]" and no blank line after it: a whole marker line ends
// the stream; a cut one is still a cut, even before a body that has no finish_reason.
TEST(ChatCompletionsClient, ADoneLineWithoutItsBlankLineEndsTheStream) {
  const std::string a = R"(data: {"choices":[{"index":0,"delta":{"content":"a"}}]})" "\n\n";
  struct Case {
    const char* what;
    std::string end;
    bool complete;
  };
  const Case cases[] = {
      {"blank line", "data: [DONE]\n\n", true},
      {"LF only", "data: [DONE]\n", true},
      {"CRLF only", "data: [DONE]\r\n", true},
      {"line cut", "data: [DON", false},
      {"no line end", "data: [DONE]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(a + c.end, {a.size() + 3})}});
    Read r = read_stream(options_for(server), Json{{"model", "m"}});
    EXPECT_EQ(r.error == nullptr, c.complete);
    EXPECT_EQ(r.chunks.size(), 1u);
  }
}

}  // namespace chat_completions_test
