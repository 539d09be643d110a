#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/stream_rechunking.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace anthropic_conversation_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::AnthropicLMInvoker;
using qorv_inference::lm_invoker::AnthropicLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_testing::EventRecorder;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr const char* MODEL = "claude-sonnet-4-5";
constexpr const char* PROMPT = "What is the weather in Oslo?";

// The recorded conversations; "structured" runs with a response schema whose forced tool the
// answer calls.
const std::vector<std::string>& conversations() {
  static const std::vector<std::string> names = {"text",
                                                 "two_texts",
                                                 "thinking",
                                                 "parallel_tool_use",
                                                 "citations_documents",
                                                 "search_results",
                                                 "web_search",
                                                 "code_execution",
                                                 "structured",
                                                 "cache_usage",
                                                 "parallel_interleaved",
                                                 "tool_input_max_tokens"};
  return names;
}

// The stream of a conversation framed as the API frames it: "event: <type>" before each data.
std::string sse_of(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& payload : payloads) {
    out += "event: " + Json::parse(payload)["type"].get<std::string>() + "\n";
    out += "data: " + payload + "\n\n";
  }
  return out;
}

std::string sse_of(const std::string& name) {
  return sse_of(qorv_testing::fixture_chunks("anthropic/" + name + ".chunks.txt"));
}

ScriptedResponse sse_response(const std::string& transcript, std::vector<std::size_t> cuts = {}) {
  return ScriptedResponse::sse(transcript, std::move(cuts));
}

ScriptedResponse error_response(int status, const std::string& type, const std::string& message) {
  Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return ScriptedResponse::json(status, body.dump());
}

// A Messages call of conversation `name`: the credential, version and beta headers, and the
// recorded request body, with "stream": true in the streamed form (key order aside).
Exchange messages_call(ScriptedResponse response, bool stream, const std::string& name = "text") {
  Exchange e;
  e.method = "POST";
  e.target = "/v1/messages";
  e.check = [stream, name](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("x-api-key").value_or(""), "sk-ant-test");
    EXPECT_EQ(r.headers.get("anthropic-version").value_or(""), "2023-06-01");
    EXPECT_NE(r.headers.get("anthropic-beta").value_or("").find("files-api-2025-04-14"),
              std::string::npos);
    nlohmann::json expected =
        nlohmann::json::parse(qorv_testing::read_fixture("anthropic/" + name + ".request.json"));
    if (stream) expected["stream"] = true;
    EXPECT_EQ(nlohmann::json::parse(r.body), expected);
  };
  e.response = std::move(response);
  return e;
}

std::shared_ptr<AnthropicLMInvoker> invoker_for(const ScriptedHttpServer& server,
                                                const std::string& name, int max_retries = 0) {
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.api_key = qorv_core::Secret("sk-ant-test");
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.client_config = qorv_testing::trusting_client_config();
  o.retry_config = Json{{"max_retries", max_retries}, {"timeout", 10.0}};
  if (name == "structured") {
    o.response_schema = Json::parse(R"({"title": "Weather", "type": "object",
        "properties": {"city": {"type": "string"}, "temperature": {"type": "number"},
                       "conditions": {"type": "array", "items": {"type": "string"}}},
        "required": ["city"]})");
  }
  return std::make_shared<AnthropicLMInvoker>(std::move(o));
}

Task<qorv_inference::schema::LMOutput> call(std::shared_ptr<AnthropicLMInvoker> invoker,
                                            InvokeOptions options) {
  qorv_inference::schema::LMInput input = std::string(PROMPT);
  qorv_inference::schema::LMOutput out =
      co_await invoker->invoke(std::move(input), std::move(options));
  co_return out;
}

qorv_inference::schema::LMOutput standard(std::shared_ptr<AnthropicLMInvoker> invoker) {
  return qorv_testing::run_loop(call(std::move(invoker), {}));
}

// One streamed model call. With a response schema the base invoker does not stream a call,
// so the structured answer's stream is read through the model-call hook itself.
qorv_inference::schema::LMOutput streamed(std::shared_ptr<AnthropicLMInvoker> invoker,
                                          const EventRecorder& recorder) {
  if (invoker->response_schema) {
    return qorv_testing::run_loop([&]() -> Task<qorv_inference::schema::LMOutput> {
      qorv_inference::schema::LMInput input = std::string(PROMPT);
      auto [messages, config] = invoker->_process_input(input, std::nullopt);
      Json formatted = invoker->_format_messages(messages);
      qorv_inference::output_transformer::OutputTransformerChain chain({}, recorder.emitter());
      qorv_inference::schema::LMOutput out =
          co_await invoker->_invoke(std::move(formatted), config, &chain, true);
      co_return out;
    }());
  }
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  return qorv_testing::run_loop(call(std::move(invoker), std::move(options)));
}

// The error `task` ended with, as the class the caller catches; its verbose form holds the
// provider's own message.
template <class E>
void expect_error(const std::exception_ptr& error, const std::string& provider_message) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    EXPECT_NE(e.verbose().find(provider_message), std::string::npos) << e.verbose();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
}

// What a call returns, without its timing.
void expect_same_output(const qorv_inference::schema::LMOutput& a,
                        const qorv_inference::schema::LMOutput& b) {
  EXPECT_EQ(Json(a.outputs), Json(b.outputs));
  EXPECT_EQ(a.token_usage, b.token_usage);
  EXPECT_EQ(a.finish_details, b.finish_details);
}

TEST(AnthropicConversation, StandardAndStreamedFormsOfEachConversationGiveTheSameOutput) {
  for (const std::string& name : conversations()) {
    SCOPED_TRACE(name);
    const std::string transcript = sse_of(name);
    ScriptedHttpServer server(
        {messages_call(
             ScriptedResponse::json(200, qorv_testing::read_fixture("anthropic/" + name + ".json")),
             false, name),
         messages_call(sse_response(transcript), true, name)},
        {.tls = true});
    auto invoker = invoker_for(server, name);
    const qorv_inference::schema::LMOutput whole = standard(invoker);
    EXPECT_FALSE(whole.outputs.empty());
    ASSERT_TRUE(whole.token_usage.has_value());
    EventRecorder recorder;
    expect_same_output(whole, streamed(invoker, recorder));
    server.verify();

    // Cut at random byte offsets (inside UTF-8 sequences and JSON tokens too): the same
    // output and the same events.
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      ScriptedHttpServer again(
          {messages_call(
              sse_response(transcript, qorv_testing::random_cuts(transcript.size(), seed, 40)),
              true, name)},
          {.tls = true});
      EventRecorder cut_recorder;
      expect_same_output(whole, streamed(invoker_for(again, name), cut_recorder));
      again.verify();
      EXPECT_EQ(qorv_testing::event_values(cut_recorder), qorv_testing::event_values(recorder));
    }
  }
}

// The caller sees each block's start, its increments as streamed and its end, in stream order.
TEST(AnthropicConversation, StreamedBlocksReachTheCallerInStreamOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"thinking",
       {"thinking_start", "thinking", "thinking", "thinking", "thinking_end", "response_start",
        "response", "response", "response", "response_end"}},
      // A server tool's input streams as code content between a code start and end.
      {"web_search",
       {"response_start", "response", "response", "response",    "response_end", "code_start",
        "code",           "code",     "code",     "code",        "code",         "code_end",
        "response_start", "response", "response", "response",    "response_end", "response_start",
        "response",       "response", "response", "response_end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({messages_call(sse_response(sse_of(c.name)), true, c.name)},
                              {.tls = true});
    EventRecorder recorder;
    streamed(invoker_for(server, c.name), recorder);
    server.verify();
    EXPECT_EQ(recorder.types(), c.types);
  }
  // A function call's input streams as code content with no code start or end, the
  // fragments as received, never accumulated.
  ScriptedHttpServer server({messages_call(sse_response(sse_of("parallel_tool_use")), true)},
                            {.tls = true});
  EventRecorder recorder;
  streamed(invoker_for(server, "parallel_tool_use"), recorder);
  std::string code;
  for (const qorv_core::Event& e : *recorder.events) {
    EXPECT_NE(e.type, "code_start");
    EXPECT_NE(e.type, "code_end");
    if (e.type == "code") code += e.value.get<std::string>();
  }
  EXPECT_EQ(
      code,
      R"({"city": "Oslo", "unit": "celsius"}{"city": "São Paulo", "unit": "celsius", "days": [1, 2]})");
}

TEST(AnthropicConversation, AnOverloadedAnswerIsRetriedOnce) {
  ScriptedHttpServer server(
      {messages_call(error_response(529, "overloaded_error", "Overloaded"), false),
       messages_call(ScriptedResponse::json(200, qorv_testing::read_fixture("anthropic/text.json")),
                     false)},
      {.tls = true});
  qorv_inference::schema::LMOutput out = standard(invoker_for(server, "text", /*max_retries=*/1));
  server.verify();
  EXPECT_EQ(server.received().size(), 2u);
  EXPECT_EQ(out.text(), "Hello, Oslo! Ærlig talt: 晴れ ☀️ today.");

  // Without retries the caller gets the overloaded error with the provider's message.
  ScriptedHttpServer once(
      {messages_call(error_response(529, "overloaded_error", "Overloaded"), false)}, {.tls = true});
  expect_error<qorv_inference::exceptions::ProviderOverloadedError>(
      qorv_testing::run_loop_error(call(invoker_for(once, "text"), {})), "Overloaded");
}

// The head of the thinking stream: its message start and its thinking block's first deltas.
std::vector<std::string> stream_head(std::size_t count) {
  std::vector<std::string> lines = qorv_testing::fixture_chunks("anthropic/thinking.chunks.txt");
  lines.resize(count);
  return lines;
}

TEST(AnthropicConversation, AnErrorInsideTheStreamReachesTheCallerAfterTheEventsBeforeIt) {
  std::vector<std::string> lines = stream_head(5);
  lines.push_back(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  ScriptedHttpServer server({messages_call(sse_response(sse_of(lines)), true)}, {.tls = true});
  EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  std::exception_ptr error =
      qorv_testing::run_loop_error(call(invoker_for(server, "thinking"), std::move(options)));
  server.verify();
  expect_error<qorv_inference::exceptions::ProviderOverloadedError>(error, "Overloaded");
  // What was emitted stays emitted: the thinking block's start and its first increments.
  ASSERT_GE(recorder.events->size(), 2u);
  EXPECT_EQ(recorder.events->front().type, "thinking_start");
  EXPECT_EQ(recorder.events->back().type, "thinking");
}

// A stream that ends before "message_stop", whether closed in order or between blocks, is
// the system's connection error, never the partial output.
TEST(AnthropicConversation, AStreamCutBeforeItsEndIsAConnectionError) {
  const std::vector<std::string> all =
      qorv_testing::fixture_chunks("anthropic/thinking.chunks.txt");
  for (std::size_t keep : {std::size_t{1}, std::size_t{5}, all.size() - 1}) {
    SCOPED_TRACE(keep);
    ScriptedHttpServer server({messages_call(sse_response(sse_of(stream_head(keep))), true)},
                              {.tls = true});
    EventRecorder recorder;
    InvokeOptions options;
    options.event_emitter = recorder.emitter();
    std::exception_ptr error =
        qorv_testing::run_loop_error(call(invoker_for(server, "thinking"), std::move(options)));
    server.verify();
    expect_error<qorv_inference::exceptions::APIConnectionError>(error, "message_stop");
    // A streamed call that reached the caller is not made again.
    EXPECT_EQ(server.received().size(), 1u);
  }
  // The connection reset in the middle of an event.
  const std::string transcript = sse_of("thinking");
  ScriptedResponse reset = sse_response(transcript);
  reset.truncate(transcript.size() / 2, ScriptedResponse::End::RESET);
  ScriptedHttpServer server({messages_call(std::move(reset), true)}, {.tls = true});
  EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  std::exception_ptr error =
      qorv_testing::run_loop_error(call(invoker_for(server, "thinking"), std::move(options)));
  server.verify();
  try {
    std::rethrow_exception(error);
  } catch (const qorv_inference::exceptions::APIConnectionError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
}

}  // namespace anthropic_conversation_test
