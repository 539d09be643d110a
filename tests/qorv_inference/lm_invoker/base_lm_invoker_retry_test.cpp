// What the invokers' retry does over the wire: which answers are tried again (counted at the
// server), how long a provider's hint makes it wait, and that a stream the caller has seen
// part of is never sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace base_lm_invoker_retry_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::lm_invoker::OpenAILMInvoker;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace ex = qorv_inference::exceptions;

// A finished Responses answer with the text "ok". The scripts put it second, so a call that ends
// "ok" must have sent its request again.
constexpr const char* RESPONSE_TEXT =
    R"({"id":"r","object":"response","status":"completed","model":"gpt-4.1","output":[{"type":"message","id":"m","status":"completed","role":"assistant","content":[{"type":"output_text","text":"ok","annotations":[]}]}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})";

// Points a Responses invoker at the scripted server, so the retry rules are exercised over real
// HTTP. The retry settings come in as JSON, though the field also accepts a built RetryConfig,
// which the translator test relies on.
OpenAILMInvoker::Options responses_options(const ScriptedHttpServer& server, Json retry) {
  OpenAILMInvoker::Options o;
  o.model_name = "gpt-4.1";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = server.url("/v1");
  o.retry_config = std::move(retry);
  return o;
}

// The same setup for chat completions. The signature has to stay parallel to responses_options,
// because run_stream_cases takes either one through the same kind of function pointer.
OpenAIChatCompletionsLMInvoker::Options chat_options(const ScriptedHttpServer& server, Json retry) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "gpt-4.1";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = server.url("/v1");
  o.retry_config = std::move(retry);
  return o;
}

// Runs one call to its end on an io_context of its own, so no pending work passes from one call to
// the next. Errors from the call leave through run_on, and outcome_of turns them into a name.
template <typename Invoker>
qorv_inference::schema::LMOutput invoke(Invoker& invoker, InvokeOptions options = {}) {
  boost::asio::io_context io;
  // The coroutine reads invoker and options through the lambda's captures. The lambda is a
  // temporary that lives until this full expression ends, so the task must finish inside run_on
  // and must not be stored for later.
  return qorv_testing::run_on(
      io,
      [&]() -> Task<qorv_inference::schema::LMOutput> {
        qorv_inference::schema::LMInput input = std::string("Hi");
        qorv_inference::schema::LMOutput out =
            co_await invoker.invoke(std::move(input), std::move(options));
        co_return out;
      }(),
      std::chrono::seconds(20));
}

// The error class a call ends with, or "ok".
template <typename Invoker>
std::string outcome_of(Invoker& invoker, InvokeOptions options = {}) {
  // Handlers are tried in order, so the invoker's own error class has to come before the general
  // one; otherwise its class name would be lost.
  try {
    invoke(invoker, std::move(options));
  } catch (const ex::BaseInvokerError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    // The prefix keeps such an outcome from equalling "ok" or a class name, and it puts the
    // message into the failed comparison.
    return std::string("not an invoker error: ") + e.what();
  }
  return "ok";
}

// Builds a provider error body. Both arguments are spliced in without escaping, so they must be
// plain JSON-safe words: "requests" and "rate_limit_exceeded" give {"error":{"message":"refused
// here","type":"requests","code":"rate_limit_exceeded"}}.
std::string error_body(const char* type, const char* code) {
  return std::string(R"({"error":{"message":"refused here","type":")") + type + R"(","code":")" +
         code + R"("}})";
}

// Each case scripts a failure followed by a good answer and allows one retry. The request count is
// therefore the evidence: 1 means the client gave up at once, 2 means it sent the call again. The
// 400 to 422 cases must stop, while 429, 500 and 503 must go on.
TEST(InvokerRetryRules, OnlyWhatASecondTryCanChangeIsSentAgain) {
  struct Case {
    int status;
    std::string body;
    qorv_support::http::Headers headers;
    // An empty string leaves the class open: the test then asks only that the call failed.
    const char* error;  // the error class when not retried
    std::size_t requests;
  };
  // A one-millisecond hint keeps the wait before the second request negligible in the cases that
  // carry it.
  const qorv_support::http::Headers soon = {{"retry-after-ms", "1"}};
  const Case cases[] = {
      {400,
       error_body("invalid_request_error", "invalid_value"),
       {},
       "ProviderInvalidArgsError",
       1},
      {400,
       error_body("invalid_request_error", "context_length_exceeded"),
       {},
       "ContextOverflowError",
       1},
      {401, error_body("invalid_request_error", "invalid_api_key"), {}, "ProviderAuthError", 1},
      {403, error_body("invalid_request_error", "unsupported_country"), {}, "", 1},
      {404, error_body("invalid_request_error", "model_not_found"), {}, "ModelNotFoundError", 1},
      {422, error_body("invalid_request_error", "unprocessable"), {}, "", 1},
      {429, error_body("requests", "rate_limit_exceeded"), soon, "ok", 2},
      {500, error_body("server_error", "server_error"), {}, "ok", 2},
      {503, error_body("server_error", "overloaded"), soon, "ok", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The good answer is scripted even where one request is expected, so an unwanted retry would
    // show up as a count of 2 and the outcome "ok" instead of a second failure.
    ScriptedHttpServer server({{.response = ScriptedResponse::json(c.status, c.body, c.headers)},
                               {.response = ScriptedResponse::json(200, RESPONSE_TEXT)}});
    OpenAILMInvoker invoker(responses_options(server, {{"max_retries", 1}, {"timeout", 10.0}}));
    const std::string outcome = outcome_of(invoker);
    EXPECT_EQ(server.received().size(), c.requests);
    if (c.requests == 1) {
      EXPECT_NE(outcome, "ok");
      if (*c.error) {
        EXPECT_EQ(outcome, c.error);
      }
    } else {
      EXPECT_EQ(outcome, "ok");
    }
  }
}

// Both cases turn the default rule round: a 400, normally final, is marked retryable and gives 2
// requests, and a 500, normally tried again, is marked final and gives 1.
TEST(InvokerRetryRules, TheCallersTranslatorWidensOrNarrowsTheRule) {
  // The caller's translator sees the client's error first and may mark what it returns.
  auto marking = [](int status, bool retryable) {
    qorv_core::RetryConfig config = qorv_core::RetryConfig::from_json({{"max_retries", 1}});
    // The captures are copies because the translator lives on in the returned config after marking
    // has ended; references to status and retryable would dangle.
    config.error_translators.push_back([=](std::exception_ptr error) -> std::exception_ptr {
      try {
        // Rethrowing is how the concrete type behind an exception_ptr is recovered. Errors of
        // another type or status yield null, so only the status under test gets a mark.
        std::rethrow_exception(error);
      } catch (const qorv_clients::ProviderError& e) {
        if (e.status_code != status) return nullptr;
        ex::ProviderInternalError marked(ex::InvokerErrorArgs{.message = e.what()});
        marked.set_recovery(
            qorv_core::RecoveryInfo{.retryable = retryable, .retry_after_seconds = std::nullopt});
        return std::make_exception_ptr(marked);
      } catch (...) {
        return nullptr;
      }
    });
    return config;
  };
  struct Case {
    int status;
    bool retryable;
    std::size_t requests;
  };
  for (const Case& c : {Case{400, true, 2}, Case{500, false, 1}}) {
    SCOPED_TRACE(c.status);
    ScriptedHttpServer server(
        {{.response = ScriptedResponse::json(c.status, error_body("server_error", "x"))},
         {.response = ScriptedResponse::json(200, RESPONSE_TEXT)}});
    // The helper takes JSON, which cannot hold a function, so the config with the translator
    // replaces the empty value on the next line.
    OpenAILMInvoker::Options options = responses_options(server, Json());
    options.retry_config = marking(c.status, c.retryable);
    OpenAILMInvoker invoker(std::move(options));
    // The outcome is dropped on purpose: the number of requests alone tells whether the mark was
    // obeyed.
    outcome_of(invoker);
    EXPECT_EQ(server.received().size(), c.requests);
  }
}

// The two headers disagree, 150 milliseconds against 1 second. A logged wait of 0.15 seconds shows
// that the millisecond header wins and that its fraction of a second is not rounded away.
TEST(InvokerRetryRules, AMillisecondHintIsWaitedAsSent) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(429, error_body("requests", "rate_limit_exceeded"),
                                           {{"retry-after-ms", "150"}, {"retry-after", "1"}})},
       {.response = ScriptedResponse::json(200, RESPONSE_TEXT)}});
  OpenAILMInvoker invoker(responses_options(server, {{"max_retries", 1}, {"timeout", 10.0}}));
  // Has to exist before the call, since the warning it looks for is written while the call is
  // running.
  qorv_core::LogCapture logs;
  EXPECT_EQ(outcome_of(invoker), "ok");
  EXPECT_EQ(server.received().size(), 2u);
  // ElementsAre with a single matcher also demands exactly one warning, so one retry logs one
  // wait.
  EXPECT_THAT(logs.texts("qorv_core.retry", qorv_core::LogLevel::WARNING),
              ::testing::ElementsAre(::testing::HasSubstr("retrying in 0.15 seconds")));
}

// Replaces the conversation before each attempt, as a provider that uploads its files does.
class PreparingInvoker : public OpenAILMInvoker {
 public:
  using OpenAILMInvoker::OpenAILMInvoker;
  int prepared = 0;
  // The list arrives by value, so the added message changes this attempt's list and not the
  // caller's. The count goes up before the text is built: the first attempt adds "prepared 1", the
  // second "prepared 2".
  Task<std::vector<qorv_inference::schema::Message>> _prepare_messages(
      std::vector<qorv_inference::schema::Message> messages) override {
    ++prepared;
    messages.push_back(
        qorv_inference::schema::Message::user(std::string("prepared ") + std::to_string(prepared)));
    co_return messages;
  }
};

TEST(InvokerRetryRules, EveryAttemptSendsTheCallsOwnMessagesAsPrepared) {
  // Without an override the attempts format the call's messages themselves, never a copy
  // that the first attempt used up; an override prepares them again for every attempt.
  for (const bool preparing : {false, true}) {
    SCOPED_TRACE(preparing ? "overridden" : "base hook");
    ScriptedHttpServer server(
        {{.response = ScriptedResponse::json(429, error_body("requests", "rate_limit_exceeded"),
                                             {{"retry-after-ms", "1"}})},
         {.response = ScriptedResponse::json(200, RESPONSE_TEXT)}});
    const Json retry = {{"max_retries", 1}, {"timeout", 10.0}};
    std::unique_ptr<OpenAILMInvoker> invoker =
        preparing ? std::make_unique<PreparingInvoker>(responses_options(server, retry))
                  : std::make_unique<OpenAILMInvoker>(responses_options(server, retry));
    EXPECT_EQ(outcome_of(*invoker), "ok");
    const auto requests = server.received();
    // Fatal on purpose, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    const Json first = Json::parse(requests[0].body).at("input");
    const Json second = Json::parse(requests[1].body).at("input");
    // With the override each request holds "Hi" and one prepared message. Had the second attempt
    // started from the first one's prepared list, it would hold "Hi", "prepared 1" and "prepared
    // 2", three entries instead of two.
    ASSERT_EQ(first.size(), preparing ? 2u : 1u);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(first[0], second[0]);
    EXPECT_NE(first[0].dump().find("Hi"), std::string::npos);
    if (preparing) {
      // The cast is valid because this branch runs only when the invoker was built as a
      // PreparingInvoker.
      EXPECT_EQ(static_cast<PreparingInvoker&>(*invoker).prepared, 2);
      EXPECT_NE(first[1].dump().find("prepared 1"), std::string::npos);
      EXPECT_NE(second[1].dump().find("prepared 2"), std::string::npos);
    }
  }
}

// ---- streams ----

std::string text_of(const std::vector<qorv_core::Event>& events) {
  // Joins the string values in order and skips events whose value is something else. A stream
  // shown twice would therefore read like "t0t0t1" and fail the comparison.
  std::string out;
  for (const auto& e : events) {
    if (e.value.is_string()) out += e.value.get<std::string>();
  }
  return out;
}

// Opens a Responses stream but carries no text, so a failure straight after it still counts as
// unseen by the caller.
const std::string CREATED =
    R"({"type":"response.created","sequence_number":0,"response":{"id":"r","status":"in_progress","output":[]}})";
// Numbered from n + 1 because CREATED holds sequence number 0: responses_delta(0) has sequence
// number 1 and the text "t0".
std::string responses_delta(int n) {
  return R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(n + 1) +
         R"(,"item_id":"m","output_index":0,"content_index":0,"delta":"t)" + std::to_string(n) +
         R"("})";
}
// The refusal travels as an event inside the stream and not as an HTTP status, so it has to be
// recognised from the body.
const std::string RATE_LIMIT_EVENT =
    R"({"type":"error","sequence_number":3,"code":"rate_limit_exceeded","message":"Rate limit reached","param":null})";
// Its full text equals deltas 0 and 1 joined, "t0t1"; change one and the other must follow.
const std::string COMPLETED =
    R"({"type":"response.completed","sequence_number":4,"response":{"id":"r","status":"completed","output":[{"type":"message","id":"m","status":"completed","role":"assistant","content":[{"type":"output_text","text":"t0t1","annotations":[]}]}],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}})";

// The delta is inserted as raw JSON, so callers pass a whole object and not a bare string.
std::string chat_chunk(const std::string& delta) {
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4.1","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":null}]})";
}
std::string chat_text(int n) {
  return chat_chunk(R"({"role":"assistant","content":"t)" + std::to_string(n) + R"("})");
}
// Has an error member and no choices, and its code is the number 429 where the Responses event
// uses a word.
const std::string CHAT_RATE_LIMIT =
    R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4.1","choices":[],"error":{"message":"Rate limit exceeded","code":429}})";
const std::string CHAT_STOP =
    R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4.1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";

// The transcript cut (by a reset) inside its last event.
ScriptedResponse reset_inside_last(const std::vector<std::string>& events) {
  // The events must not be empty, as back() is read. Half the last event's length is cut from the
  // end: with 200 bytes of JSON the final 100 bytes of the stream go, so the earlier events arrive
  // whole and the last one never completes.
  const std::string sse = qorv_testing::sse_of(events, false);
  const std::string head =
      ScriptedResponse::head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt);
  return ScriptedResponse::raw(head + sse.substr(0, sse.size() - events.back().size() / 2),
                               ScriptedResponse::End::RESET);
}

struct StreamCase {
  const char* what;
  ScriptedResponse first;
  std::string error;  // the call's error class; "ok" when the retry succeeds
  std::string seen;   // every text the caller was given, in order
};

// Plays the failing stream first and the shared good one second. Two retries are allowed, so a
// count of 1 shows that the retry was withheld, not that the attempts ran out. Invoker appears in
// no parameter and must be named by the caller; Options is deduced from the function pointer.
template <typename Invoker, typename Options>
void run_stream_cases(std::vector<StreamCase> cases, ScriptedResponse success,
                      Options (*options_for)(const ScriptedHttpServer&, Json)) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = c.first}, {.response = success}});
    Invoker invoker(options_for(server, {{"max_retries", 2}, {"timeout", 10.0}}));
    qorv_testing::EventRecorder recorder;
    InvokeOptions options;
    options.event_emitter = recorder.emitter();
    std::string outcome;
    // Copied out of the handler, because the exception may be gone once the handler ends.
    std::optional<qorv_core::RecoveryInfo> recovery;
    try {
      qorv_inference::schema::LMOutput out = invoke(invoker, std::move(options));
      outcome = "ok";
      EXPECT_EQ(out.text(), "t0t1");  // one attempt's output only
    } catch (const ex::BaseInvokerError& e) {
      outcome = e.class_name();
      recovery = e.recovery();
    }
    EXPECT_EQ(outcome, c.error);
    // For a retried call the expected "t0t1" also shows that the failed attempt handed no text to
    // the caller.
    EXPECT_EQ(text_of(*recorder.events), c.seen);
    EXPECT_EQ(server.received().size(), c.error == "ok" ? 2u : 1u);
    // A refused stream keeps what its error says of a new call.
    if (c.error == "ProviderRateLimitError") {
      ASSERT_TRUE(recovery.has_value());
      EXPECT_EQ(recovery->retryable, true);
    }
  }
}

// The cases differ in whether a whole delta arrived before the failure. Cutting inside COMPLETED
// leaves both deltas delivered, so the call fails after "t0t1"; cutting inside the first delta
// leaves no text seen, so the second request is allowed.
TEST(InvokerStreamRetry, AResponsesStreamTheCallerHasSeenIsNotRepeated) {
  const std::string d0 = responses_delta(0);
  const std::string d1 = responses_delta(1);
  std::vector<StreamCase> cases = {
      {"error event after a delta",
       ScriptedResponse::sse(qorv_testing::sse_of({CREATED, d0, RATE_LIMIT_EVENT}, false)),
       "ProviderRateLimitError", "t0"},
      {"reset mid-body after deltas", reset_inside_last({CREATED, d0, d1, COMPLETED}),
       "APIConnectionError", "t0t1"},
      {"error event before any delta",
       ScriptedResponse::sse(qorv_testing::sse_of({CREATED, RATE_LIMIT_EVENT}, false)), "ok",
       "t0t1"},
      {"reset before any delta", reset_inside_last({CREATED, d0}), "ok", "t0t1"},
  };
  run_stream_cases<OpenAILMInvoker>(
      std::move(cases), ScriptedResponse::sse(qorv_testing::sse_of({CREATED, d0, d1, COMPLETED})),
      &responses_options);
}

// Chat streams have no opening event, so the unseen cases fail on their very first chunk, either
// by an error chunk or by a reset that leaves it incomplete.
TEST(InvokerStreamRetry, AChatCompletionsStreamTheCallerHasSeenIsNotRepeated) {
  std::vector<StreamCase> cases = {
      {"error chunk after a delta",
       ScriptedResponse::sse(qorv_testing::sse_of({chat_text(0), CHAT_RATE_LIMIT}, false)),
       "ProviderRateLimitError", "t0"},
      {"reset mid-body after deltas", reset_inside_last({chat_text(0), chat_text(1), CHAT_STOP}),
       "APIConnectionError", "t0t1"},
      {"error chunk first", ScriptedResponse::sse(qorv_testing::sse_of({CHAT_RATE_LIMIT}, false)),
       "ok", "t0t1"},
      {"reset inside the first chunk", reset_inside_last({chat_text(0)}), "ok", "t0t1"},
  };
  run_stream_cases<OpenAIChatCompletionsLMInvoker>(
      std::move(cases),
      ScriptedResponse::sse(qorv_testing::sse_of({chat_text(0), chat_text(1), CHAT_STOP})),
      &chat_options);
}

}  // namespace base_lm_invoker_retry_test
