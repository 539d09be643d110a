// What every member of the Chat Completions family is tested for, over TLS against the
// loopback server: the main conversation's request body (NAME/conversation.request.json),
// and a recorded stream that assembles to one output however its bytes are cut. A new
// OpenAI-compatible provider adds its row here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace chat_completions_family_test {
namespace {

using qorv_core::Json;
namespace lm = qorv_inference::lm_invoker;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

using Make = std::function<std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker>(
    const ScriptedHttpServer& server)>;

// One row of the family table. Both table-driven tests loop over the rows, start a server and let
// make build the invoker against it, so a new row joins both.
struct Member {
  const char* name;  // its fixture folder
  // Must equal the path that make passes to s.url, because the request test appends
  // /chat/completions to it to get the expected target. Snowflake's row gives
  // /api/v2/cortex/v1/chat/completions, and the empty path of litellm gives /chat/completions.
  const char* path;  // the base URL's path at the server
  Make make;
  const char* stream_fixture;
  // Null skips the exact text comparison; the streamed output is then compared only between
  // differently cut runs of itself.
  const char* streamed_text;
};

// Fills in the key and client configuration that the rows share, so a row states only its own
// model and URL. Invoker must derive from OpenAIChatCompletionsLMInvoker, or the return does not
// compile.
template <typename Invoker>
std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> build(typename Invoker::Options o) {
  // MainConversationRequestOverTls expects this very key back as Bearer sk-member, so the two
  // change together.
  o.api_key = qorv_core::Secret("sk-member");
  o.client_config = qorv_testing::trusting_client_config();
  return std::make_shared<Invoker>(std::move(o));
}

// Built on the first call and then shared by reference. The rows hold no server; each lambda gets
// one when it is called.
const std::vector<Member>& members() {
  static const std::vector<Member> rows = {
      {"openai_chat_completions", "/v1",
       [](const ScriptedHttpServer& s) {
         lm::OpenAIChatCompletionsLMInvoker::Options o;
         o.model_name = "gpt-4.1";
         o.base_url = s.url("/v1");
         return build<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
       },
       "openai_chat_completions/text.chunks.txt", nullptr},
      {"deepseek", "/v1",
       [](const ScriptedHttpServer& s) {
         lm::DeepSeekLMInvoker::Options o;
         o.model_name = "deepseek-chat";
         o.base_url = s.url("/v1");
         return build<lm::DeepSeekLMInvoker>(std::move(o));
       },
       "deepseek/reasoning.chunks.txt", nullptr},
      {"openrouter", "/api/v1",
       [](const ScriptedHttpServer& s) {
         lm::OpenRouterLMInvoker::Options o;
         o.model_name = "openai/gpt-4o-mini";
         o.provider = Json("openai");
         o.base_url = s.url("/api/v1");
         return build<lm::OpenRouterLMInvoker>(std::move(o));
       },
       "openrouter/citations.chunks.txt", nullptr},
      {"sea_lion", "/v1",
       [](const ScriptedHttpServer& s) {
         lm::SeaLionLMInvoker::Options o;
         o.model_name = "aisingapore/Gemma-SEA-LION-v4-27B-IT";
         o.base_url = s.url("/v1");
         return build<lm::SeaLionLMInvoker>(std::move(o));
       },
       "sea_lion/text.chunks.txt", "Khabar baik, terima kasih!"},
      {"snowflake", "/api/v2/cortex/v1",
       [](const ScriptedHttpServer& s) {
         lm::SnowflakeLMInvoker::Options o;
         o.model_name = "claude-sonnet-4-5";
         o.base_url = s.url("/api/v2/cortex/v1");
         return build<lm::SnowflakeLMInvoker>(std::move(o));
       },
       "snowflake/text.chunks.txt", "Hello! How can I help you today?"},
      {"litellm", "",
       [](const ScriptedHttpServer& s) {
         lm::LiteLLMLMInvoker::Options o;
         o.model_id = "openai/gpt-4o-mini";
         o.base_url = s.url("");
         return build<lm::LiteLLMLMInvoker>(std::move(o));
       },
       "litellm/text.chunks.txt", "Hi there!"},
  };
  return rows;
}

// Has system, user and assistant messages, so the golden body covers each of those roles. Changing
// a word here changes the body of every member, and their conversation.request.json files must
// follow.
std::vector<Message> conversation() {
  return {Message::system({std::string("You answer in one sentence.")}),
          Message::user({std::string("Hi")}), Message::assistant({std::string("Hello!")}),
          Message::user({std::string("What is the weather in Oslo?")})};
}

// With QORV_WRITE_FIXTURES set, a missing golden body is written from what was received.
Json golden(const std::string& relative, const Json& received) {
  // The write comes before the read, so with the variable set the body is compared with itself.
  // Opening the stream truncates, so a file already there is replaced as well.
  if (std::getenv("QORV_WRITE_FIXTURES") != nullptr) {
    // The ofstream is a temporary that closes at the end of this statement, which flushes the text
    // before fixture_json opens the same file.
    std::ofstream(qorv_testing::fixtures_dir() + "/" + relative) << received.dump(2) << "\n";
  }
  return qorv_testing::fixture_json(relative);
}

// Each member sends the same conversation to its own TLS server, which captures the body and the
// Authorization header for comparison after the call. The reply is one recorded answer for every
// row, since here only the requests are told apart.
TEST(ChatCompletionsFamily, MainConversationRequestOverTls) {
  for (const Member& member : members()) {
    // Declared ahead of the server, whose check lambda writes to them by reference, so they
    // outlive it.
    Json body;
    std::string auth;
    const std::string target = std::string(member.path) + "/chat/completions";
    ScriptedHttpServer server(
        {{.method = "POST",
          .target = target,
          .check =
              [&](const ReceivedRequest& r) {
                body = Json::parse(r.body);
                auth = r.headers.get("Authorization").value_or("");
              },
          .response = ScriptedResponse::json(
              200, qorv_testing::read_fixture("openai_chat_completions/text.json"))}},
        {.tls = true});
    auto invoker = member.make(server);
    InvokeOptions options;
    options.hyperparameters = Json{{"temperature", 0.2}};
    LMOutput out = qorv_testing::run_loop(invoker->invoke(conversation(), std::move(options)));
    EXPECT_FALSE(out.text().empty()) << member.name;
    EXPECT_EQ(auth, "Bearer sk-member") << member.name;
    const std::string fixture = std::string(member.name) + "/conversation.request.json";
    EXPECT_EQ(body, golden(fixture, body)) << member.name << ": " << body.dump();
  }
}

// The stream's output and events do not depend on where TLS records and reads cut it.
TEST(ChatCompletionsFamily, StreamsAssembleTheSameUnderRandomRechunking) {
  for (const Member& member : members()) {
    const std::string sse = qorv_testing::chunks_sse(member.stream_fixture);
    Json first_output;
    std::size_t first_events = 0;
    for (unsigned seed = 0; seed < 4; ++seed) {
      // Seed 0 passes no cuts and is the baseline; the seed picks the cuts of the other runs,
      // which is why the failure messages name it.
      const auto cuts =
          seed == 0 ? std::vector<std::size_t>{} : qorv_testing::random_cuts(sse.size(), seed, 25);
      ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse, cuts)}}, {.tls = true});
      auto invoker = member.make(server);
      qorv_testing::EventRecorder recorder;
      InvokeOptions options;
      options.event_emitter = recorder.emitter();
      LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("Hi"), std::move(options)));
      if (member.streamed_text != nullptr) {
        EXPECT_EQ(out.text(), member.streamed_text) << member.name;
      }
      // Without this, a member that emitted nothing at all would still match in every run, as zero
      // events equal zero.
      EXPECT_FALSE(recorder.events->empty()) << member.name;
      Json output = Json(out);
      output.erase("duration");  // wall time, the one field that may differ
      // The baseline run has nothing to compare with, so it stores its output and event count and
      // moves on; seed 0 must therefore stay first.
      if (seed == 0) {
        first_output = output;
        first_events = recorder.events->size();
        continue;
      }
      EXPECT_EQ(output, first_output) << member.name << " seed " << seed;
      EXPECT_EQ(recorder.events->size(), first_events) << member.name << " seed " << seed;
    }
  }
}

// An answer cut at the length limit (its object left open) keeps its repaired structured
// output and says so, as the shared lenient path does; an answer that finished says nothing.
TEST(ChatCompletionsFamily, StructuredOutputCutAtTheLengthLimitWarns) {
  const Json schema = Json::parse(R"({"title": "City", "type": "object", "properties": {
      "city": {"type": "string"}}, "required": ["city"]})");
  // The plain invoker reads the object from the message content. The raw string ends after the
  // closing quote of Oslo, so the object has no closing brace.
  auto cc_body = [](const char* reason) {
    return Json{
        {"choices",
         Json::array({Json{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", R"({"city": "Oslo")"}}},
                           {"finish_reason", reason}}})}};
  };
  // The DeepSeek invoker gets its structured output as the arguments of a tool call, and the
  // function name City matches the title of the schema.
  auto deepseek_body = [](const char* reason) {
    Json call = {{"id", "call_1"},
                 {"type", "function"},
                 {"function", {{"name", "City"}, {"arguments", R"({"city": "Oslo")"}}}};
    return Json{
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"tool_calls", {call}}}},
                                      {"finish_reason", reason}}})}};
  };
  // The same open object is sent with both finish reasons, so the repair must work in all four
  // combinations while the warning depends on the reason alone.
  for (const char* reason : {"length", "stop"}) {
    for (const bool deepseek : {false, true}) {
      const Json body = deepseek ? deepseek_body(reason) : cc_body(reason);
      ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body.dump())}},
                                {.tls = true});
      std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> invoker;
      if (deepseek) {
        lm::DeepSeekLMInvoker::Options o;
        o.model_name = "deepseek-chat";
        o.base_url = server.url("/v1");
        o.response_schema = schema;
        invoker = build<lm::DeepSeekLMInvoker>(std::move(o));
      } else {
        lm::OpenAIChatCompletionsLMInvoker::Options o;
        o.model_name = "gpt-4.1";
        o.base_url = server.url("/v1");
        o.response_schema = schema;
        invoker = build<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
      }
      // Starts after the invoker is built, so the capture holds only what is logged from the call
      // onwards.
      qorv_core::LogCapture capture;
      LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("City?")));
      ASSERT_TRUE(out.structured_output()) << reason << " " << deepseek;
      EXPECT_EQ(std::get<Json>(*out.structured_output()), Json({{"city", "Oslo"}}));
      EXPECT_EQ(capture.contains("cut at its length limit"), std::string(reason) == "length")
          << reason << " " << deepseek;
    }
  }
}

// Named events and the stream's own end line pass through the fixture framing unchanged.
TEST(ChatCompletionsFamily, ChunkFramingNamesEventsAndEndsOnce) {
  // An event line is kept as it stands and joined to the data line after it with no blank line
  // between. The other lines get a data prefix and a blank line after them, and the end line is
  // added by default.
  EXPECT_EQ(qorv_testing::sse_of({"event: message_start", R"({"a":1})", R"({"b":2})"}),
            "event: message_start\ndata: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n");
  // An end line already in the input is not added a second time.
  EXPECT_EQ(qorv_testing::sse_of({R"({"a":1})", "[DONE]"}), "data: {\"a\":1}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(qorv_testing::sse_of({R"({"a":1})"}, false), "data: {\"a\":1}\n\n");
}

}  // namespace
}  // namespace chat_completions_family_test
