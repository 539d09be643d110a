// Hostile outside input through the OpenAI invokers end to end: replies nested a million
// levels deep wherever JSON arrives, and credentials planted in base URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_support/trace/otlp_json.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/span_capture.hpp"

namespace outside_input_wire_test {

using qorv_core::Task;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::lm_invoker::OpenAILMInvoker;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace ex = qorv_inference::exceptions;

// Gives valid JSON with one number at the centre: `deep(2)` is "[[1]]". The text is built without
// recursion, and a million levels take 2,000,001 bytes.
std::string deep(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Reduces one invocation to a string: the class name for an invoker error, a marked text for
// another standard exception, or "ok". Tests can then tell a proper failure from a stray one.
template <typename Invoker>
std::string outcome_of(Invoker& invoker, bool stream) {
  boost::asio::io_context io;
  InvokeOptions options;
  // The presence of an emitter is what selects the streamed path.
  if (stream) options.event_emitter = std::make_shared<qorv_core::EventEmitter>();
  try {
    // The lambda is a coroutine that captures by reference. That works because its temporary
    // object lives until this whole statement ends, and `run_on` has finished by then.
    qorv_testing::run_on(
        io,
        [&]() -> Task<qorv_inference::schema::LMOutput> {
          qorv_inference::schema::LMInput input = std::string("Hi");
          qorv_inference::schema::LMOutput out =
              co_await invoker.invoke(std::move(input), std::move(options));
          co_return out;
        }(),
        std::chrono::seconds(30));
  } catch (const ex::BaseInvokerError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    // Prefixed, so a parser or library exception that slipped through cannot be mistaken for an
    // invoker class name.
    return std::string("not an invoker error: ") + e.what();
  }
  return "ok";
}

// Places the same deep value in whole bodies, in an error body, inside a member and inside stream
// events, because these replies take different routes through the invokers.
TEST(DeepOutsideJson, AReplyAMillionLevelsDeepEndsAsAnErrorWhereverItArrives) {
  const std::string million = deep(1'000'000);
  // A normal first event, so the stream is already under way when the deep one arrives.
  const std::string created =
      R"({"type":"response.created","sequence_number":0,"response":{"id":"r","status":"in_progress","output":[]}})";
  struct Case {
    const char* what;
    bool chat;  // Chat Completions, else Responses
    bool stream;
    ScriptedResponse response;
  };
  // The inserted value is well-formed JSON in each case, so depth and an unexpected type are what
  // the reader has to cope with, not broken syntax.
  const Case cases[] = {
      {"a 200 body", false, false, ScriptedResponse::json(200, million)},
      {"an error body", false, false, ScriptedResponse::json(500, million)},
      {"a deep first member", false, false,
       ScriptedResponse::json(200, R"({"output":)" + million + "}")},
      {"a deep response.completed", false, true,
       ScriptedResponse::sse(qorv_testing::sse_of(
           {created,
            R"({"type":"response.completed","sequence_number":1,"response":{"id":"r","status":"completed","output":)" +
                million + "}}"},
           false))},
      {"a Chat Completions body", true, false, ScriptedResponse::json(200, million)},
      {"a deep tool-call index", true, true,
       ScriptedResponse::sse(qorv_testing::sse_of(
           {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
            million +
            R"(,"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One scripted reply per case, on a new server, so the request count checked below belongs to
    // this case alone.
    ScriptedHttpServer server({{.response = c.response}});
    std::string outcome;
    if (c.chat) {
      OpenAIChatCompletionsLMInvoker::Options o;
      o.model_name = "gpt-4.1";
      o.api_key = qorv_core::Secret("sk-test");
      o.base_url = server.url("/v1");
      OpenAIChatCompletionsLMInvoker invoker(std::move(o));
      outcome = outcome_of(invoker, c.stream);
    } else {
      OpenAILMInvoker::Options o;
      o.model_name = "gpt-4.1";
      o.api_key = qorv_core::Secret("sk-test");
      o.base_url = server.url("/v1");
      OpenAILMInvoker invoker(std::move(o));
      outcome = outcome_of(invoker, c.stream);
    }
    // The exact error class is left open. What matters is that the call fails and that it fails
    // with an invoker error.
    EXPECT_NE(outcome, "ok");
    EXPECT_THAT(outcome, ::testing::Not(::testing::StartsWith("not an invoker error")));
    // A count of 2 would mean that the failed reply, including the 500, had been requested again.
    EXPECT_EQ(server.received().size(), 1u);
  }
}

TEST(UrlCredentials, ABaseUrlWithUserInformationIsRefusedWithoutShowingIt) {
  // A distinctive marker, so that finding it in an error or a log can only mean that the URL's
  // credentials were copied there.
  const std::string planted = "pw-PLANTED-7f3a";
  const std::string url = "http://user:" + planted + "@llm.example:8080/v1";
  // Created before the invokers are built, so anything logged during construction is captured.
  qorv_core::LogCapture logs;
  struct Case {
    const char* what;
    // Only constructs the invoker. No request is made, so the refusal has to come from the
    // constructor.
    std::function<void()> build;
    const char* parameter;
  };
  // Covers a user with a password, user information without a password, and a scheme in capitals.
  // Azure takes its URL under another option, so its error must name that one.
  const Case cases[] = {
      {"Responses",
       [&] {
         OpenAILMInvoker::Options o;
         o.model_name = "m";
         o.api_key = qorv_core::Secret("sk-test");
         o.base_url = url;
         OpenAILMInvoker invoker(std::move(o));
       },
       "base_url"},
      {"Chat Completions, capital scheme",
       [&] {
         OpenAIChatCompletionsLMInvoker::Options o;
         o.model_name = "m";
         o.api_key = qorv_core::Secret("sk-test");
         o.base_url = "HTTPS://" + planted + "@llm.example/v1";
         OpenAIChatCompletionsLMInvoker invoker(std::move(o));
       },
       "base_url"},
      {"DeepSeek",
       [&] {
         qorv_inference::lm_invoker::DeepSeekLMInvoker::Options o;
         o.model_name = "deepseek-chat";
         o.api_key = qorv_core::Secret("sk-test");
         o.base_url = url;
         qorv_inference::lm_invoker::DeepSeekLMInvoker invoker(std::move(o));
       },
       "base_url"},
      {"Azure",
       [&] {
         qorv_inference::lm_invoker::AzureOpenAILMInvoker::Options o;
         o.azure_deployment = "d";
         o.api_key = qorv_core::Secret("k");
         o.azure_endpoint = "https://u:" + planted + "@x.openai.azure.com/openai/v1";
         qorv_inference::lm_invoker::AzureOpenAILMInvoker invoker(std::move(o));
       },
       "azure_endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.build();
      // Reached when the constructor accepted the URL.
      ADD_FAILURE() << "built";
    } catch (const qorv_core::ValueError& e) {
      // The option name is expected in backquotes, as in `base_url`, so the user learns which
      // setting to change without seeing its value.
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("`") + c.parameter + "`"));
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr(planted)));
    }
  }
  // Checked after the loop, so it covers the logs of all four constructions.
  EXPECT_FALSE(logs.contains(planted));
}

// The provider repeats the key in two fields, and the test then collects the places where text
// could surface and searches them together.
TEST(UrlCredentials, AKeyTheProviderEchoesIsScrubbedFromErrorsLogsAndSpans) {
  const std::string key = "sk-PLANTED-echo-0123456789abcdef";
  // The key is spliced between raw string pieces. It has no characters that JSON would need to
  // escape, so the body stays valid.
  const std::string body =
      R"({"error":{"message":"Incorrect API key provided: )" + key +
      R"(. You can find your API key at https://platform.example/keys.","type":"invalid_request_error","param":")" +
      key + R"(","code":"invalid_api_key"}})";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    ScriptedHttpServer server({{.response = ScriptedResponse::json(401, body)}});
    // Both captures start before the invoker is built, and they are new for each pass, so the two
    // modes do not mix.
    qorv_testing::SpanCapture spans;
    qorv_core::LogCapture logs;
    OpenAILMInvoker::Options o;
    o.model_name = "gpt-4.1";
    o.api_key = qorv_core::Secret(key);
    o.base_url = server.url("/v1");
    OpenAILMInvoker invoker(std::move(o));
    boost::asio::io_context io;
    InvokeOptions options;
    if (stream) options.event_emitter = std::make_shared<qorv_core::EventEmitter>();
    // Gathers error texts, cause, logs and spans, so that one check at the end covers them
    // together.
    std::string seen;
    try {
      qorv_testing::run_on(io, [&]() -> Task<qorv_inference::schema::LMOutput> {
        qorv_inference::schema::LMInput input = std::string("Hi");
        qorv_inference::schema::LMOutput out =
            co_await invoker.invoke(std::move(input), std::move(options));
        co_return out;
      }());
      ADD_FAILURE() << "no error";
    } catch (const ex::BaseInvokerError& e) {
      // The 401 status must still be recognised as an authentication failure after the scrubbing.
      EXPECT_EQ(e.class_name(), "ProviderAuthError");
      seen += e.what();
      seen += e.verbose();
      seen += e.debug_info().dump();
      try {
        // Rethrown to recover the concrete type, since the invoker error holds its cause as an
        // exception pointer.
        std::rethrow_exception(e.error());
      } catch (const qorv_clients::ProviderError& cause) {
        seen += cause.what();
        seen += cause.attributes().dump();
        // The mask takes the place of the key alone: the sentence around it, including its full
        // stop, remains readable.
        EXPECT_THAT(cause.what(), ::testing::HasSubstr("Incorrect API key provided: **********."));
      } catch (...) {
        ADD_FAILURE() << "the cause is not the client's error";
      }
    }
    for (const auto& record : logs.records()) seen += record.text;
    const auto exported = spans.spans();
    // Encodes the spans in the form used for export, so attributes and events are searched as they
    // would leave the process.
    seen += qorv_support::trace::encode_otlp_json(exported);
    // Without any spans, the search below would pass while proving nothing about them.
    EXPECT_FALSE(exported.empty());
    // Looks for the middle part of the key and not the whole of it, so a key that was only cut at
    // its ends would be found too.
    EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("PLANTED")));
    // An authentication failure must not lead to a second request.
    EXPECT_EQ(server.received().size(), 1u);
  }
}

}  // namespace outside_input_wire_test
