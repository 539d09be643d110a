/*
 * Translates a table of provider errors and checks which invoker error comes out for each
 * provider. A Case describes the error through Err, whose raise() builds the ProviderError a
 * client would throw; InvokerErrorTranslator then runs it through the provider's strategies and
 * the common strategy. An error that nobody recognises ends as InvokerRuntimeError. The remaining
 * tests cover errors that must pass through untouched and errors that OpenAI reports inside a
 * normal response.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::exceptions {
namespace {

using qorv_core::Json;
using schema::ModelProvider;

// A provider error as a client raises it.
struct Err {
  // The cases use designated initializers, which must follow the order of declaration, so a
  // reordered field breaks the table below. The part after the last dot is what debug information
  // reports as the error type.
  std::string type;
  std::string message = "error";
  // Several fields can hold a status, and strategies differ in which one they read: OpenAI's uses
  // this one, Jina's and TypeSafe's use status, and Google's uses code.
  std::optional<int> status_code{};
  // Kept as JSON because the value may be a number or text, and strategies differ in whether they
  // accept digits given as text.
  std::optional<Json> code{};
  std::optional<Json> body{};
  // Decides whether the error has a response at all.
  std::optional<int> response_status{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<Json> status{};
  std::optional<Json> error_code{};
  std::optional<int> grpc_code{};

  // Despite its name it throws nothing: it returns the error as an exception_ptr, which is the
  // form the translator takes and gives back.
  std::exception_ptr raise() const {
    qorv_clients::ProviderError e(type, message);
    e.status_code = status_code;
    e.code = code;
    e.body = body;
    e.status = status;
    e.error_code = error_code;
    e.grpc_code = grpc_code;
    // Headers travel with the response, so a case that sets headers without response_status would
    // lose them.
    if (response_status) {
      qorv_clients::ProviderResponse r;
      r.status_code = *response_status;
      for (const auto& [n, v] : headers) r.headers.add(n, v);
      e.response = r;
    }
    return std::make_exception_ptr(e);
  }
};

// One row of the table. The last two fields may be left out and then default to "not set".
struct Case {
  const char* label;
  ModelProvider provider;
  Err error;
  const char* want_class;
  // Without a value, nothing about recovery is checked for the row, not even that it is absent.
  std::optional<bool> retryable = std::nullopt;
  // Looked at just when retryable is set. In that case nullopt is an expectation of its own: there
  // must be no hint.
  std::optional<std::int64_t> retry_after = std::nullopt;
};

// The result when neither the provider's strategies nor the common one recognise the error.
const char* kRuntime = "InvokerRuntimeError";

std::vector<Case> cases() {
  // The Anthropic rows show the order of the stages. A body type of "api_error" gives
  // ProviderInternalError even with a 404; failing that, the message decides, so a 400 that
  // mentions the credit balance is billing. The same phrase after a newline is not found, and the
  // row ends as invalid arguments. A numeric type matches nothing and leaves the exception name to
  // decide. Of the hints, the one on a 429 is kept and the one on a 529 is dropped.
  const auto A = ModelProvider::ANTHROPIC;
  // For Bedrock the message comes before the status: "Your request exceeded the limit" with a 429
  // is a context overflow, while "Too many" with a 429 is a rate limit. Its patterns are narrow.
  // "Model 'x' is invalid" means an unknown model, but "'x' is invalid" falls back to the 400, and
  // the maxLength text needs its colons. A 404 gives invalid arguments here, unlike in the default
  // status table.
  const auto B = ModelProvider::BEDROCK;
  // Google's status is in code and must be a number: the text "429" resolves nothing. The quota
  // message outranks the code, so a 429 with it becomes billing, which is not retryable. The
  // token-count pattern requires the number, so "(5)" matches and the same sentence without it
  // does not. Hints are kept for 429 and 503 but not for 529.
  const auto G = ModelProvider::GOOGLE;
  // Cohere's class names do not always map to the obvious error: NotFoundError becomes invalid
  // arguments, and GatewayTimeoutError becomes a retryable overload. "TOKEN \t LIMIT" matches
  // despite its spacing and case, while "max_tokens", joined by an underscore, does not. The
  // Retry-After header is present in the 429 row, yet no hint is expected.
  const auto CO = ModelProvider::COHERE;
  // Jina reads the error's own status before that of the response: 429 on the error wins over 500
  // on the response. Server errors without a class of their own, such as 505 and 599, count as
  // internal, and 600 lies just outside that range. A status of 0 counts as absent, while the text
  // "503" is not accepted as a status.
  const auto J = ModelProvider::JINA;
  // OpenAI's code comes before the status, so a 400 with "rate_limit_exceeded" is a rate limit.
  // The quota message outranks the code: "insufficient_quota" is billing with that message and a
  // rate limit with other text. Digits given as text do work as a code here, unlike for Google.
  // "Requested 9000 tokens, max 8192 tokens" is a context overflow, but with "per minute" added it
  // is a rate limit, so the narrower pattern must be tried first.
  const auto O = ModelProvider::OPENAI;
  // These cases go through the OpenRouter variant first and the plain OpenAI strategy second. The
  // variant makes 402 billing, where plain OpenAI makes it an authentication error, and it gives
  // 408 the time-out class.
  const auto OCC = ModelProvider::OPENAI_CHAT_COMPLETIONS;
  // The registry row asks the TypeSafe strategy first, so "string_too_long" in the body's detail
  // is a context overflow despite the 400. When the body has an "error" object, even an empty one,
  // metadata is looked up inside it and the top-level metadata is ignored.
  const auto OR = ModelProvider::OPENROUTER;
  // TypeSafe's strategy looks into the body before it turns to the numeric status, so
  // "image_too_large" outranks a 400. Its status table differs from the default one: 402 is
  // billing, 413 a context overflow and 504 a time-out. A status given as text is ignored, and a
  // 429 comes out without a hint even when the header is there.
  const auto TS = ModelProvider::TYPESAFE;
  // LangChain's error_code is compared exactly: "MODEL_RATE_LIMIT" is known and its lower-case
  // form is not. Since the row also holds the strategies of several providers, an error such as
  // openai.NotFoundError that comes through LangChain is resolved too.
  const auto LC = ModelProvider::LANGCHAIN;
  // For LiteLLM the context-window error becomes invalid arguments, not ContextOverflowError, even
  // though its message says "context window exceeded". An exhausted budget is reported as a
  // retryable rate limit.
  const auto LL = ModelProvider::LITELLM;
  // "input is TOO LONG" shows the message deciding ahead of the class name, regardless of case. A
  // conflict is invalid arguments here, whereas OpenAI's is an overload.
  const auto TL = ModelProvider::TWELVELABS;
  // TryAgain is treated as a rate limit and so becomes retryable. A generic APIError is refined by
  // its message when that speaks of too many tokens.
  const auto V = ModelProvider::VOYAGE;
  // gRPC failures have a status number instead of an HTTP status: 14 is unavailable, 8 resource
  // exhausted and 10 aborted. Cancelled, number 1, is not mapped and ends in the fallback.
  const auto X = ModelProvider::XAI;
  // Has no registry row, so these cases show what the common strategy does alone: it knows
  // HTTP-layer names and the response status, but gives no hint for a 429 even with the header
  // present.
  const auto P = ModelProvider::PERPLEXITY;
  // Shared by cases that expect the hint 7 and cases that expect it to be dropped. The OpenAI rows
  // with headers of their own cover the other forms: retry-after-ms wins over Retry-After, so 1500
  // and "30" give 2, a date in the past gives 0, and "soon" gives none.
  const std::vector<std::pair<std::string, std::string>> ra7 = {{"Retry-After", "7"}};
  const std::optional<Json> overloaded_body =
      Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}}}};
  return {
      // Anthropic
      {"anthropic 429 with hint",
       A,
       {.type = "anthropic.RateLimitError",
        .status_code = 429,
        .body = Json{{"error", {{"type", "rate_limit_error"}}}},
        .response_status = 429,
        .headers = ra7},
       "ProviderRateLimitError",
       true,
       7},
      {"anthropic overloaded body",
       A,
       {.type = "anthropic.APIStatusError",
        .status_code = 529,
        .body = overloaded_body,
        .response_status = 529,
        .headers = ra7},
       "ProviderOverloadedError",
       true,
       std::nullopt},
      {"anthropic api_error beats status",
       A,
       {.type = "anthropic.APIStatusError",
        .status_code = 404,
        .body = Json{{"error", {{"type", "api_error"}}}}},
       "ProviderInternalError"},
      {"anthropic credit balance",
       A,
       {.type = "anthropic.BadRequestError",
        .message = "Your CREDIT BALANCE is too low to access the API",
        .status_code = 400},
       "ProviderBillingError",
       std::nullopt},
      {"anthropic prompt too long",
       A,
       {.type = "anthropic.BadRequestError",
        .message = "prompt is too long: 210000 tokens > 200000 maximum",
        .status_code = 400},
       "ContextOverflowError"},
      {"anthropic phrase on a later line",
       A,
       {.type = "anthropic.BadRequestError",
        .message = "bad\ncredit balance is too low",
        .status_code = 400},
       "ProviderInvalidArgsError"},
      {"anthropic numeric type",
       A,
       {.type = "anthropic.BadRequestError", .body = Json{{"error", {{"type", 5}}}}},
       "ProviderInvalidArgsError"},
      {"anthropic base type", A, {.type = "anthropic.AnthropicError"}, "ModelNotFoundError"},
      {"anthropic unlisted subtype", A, {.type = "anthropic.APIResponseValidationError"}, kRuntime},
      {"anthropic empty headers",
       A,
       {.type = "anthropic.RateLimitError", .status_code = 429, .response_status = 429},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      // Transport failures reach every provider under the HTTP layer's names.
      {"anthropic connect error", A, {.type = "httpx.ConnectError"}, "APIConnectionError"},
      {"anthropic read timeout", A, {.type = "httpx.ReadTimeout"}, "APITimeoutError"},
      {"anthropic status error 502",
       A,
       {.type = "httpx.HTTPStatusError", .response_status = 502},
       kRuntime},
      // Bedrock
      {"bedrock 404",
       B,
       {.type = "botocore.exceptions.ClientError", .response_status = 404},
       "ProviderInvalidArgsError"},
      {"bedrock invalid model",
       B,
       {.type = "botocore.exceptions.ClientError",
        .message = "The provided model identifier is invalid.",
        .response_status = 400},
       "ModelNotFoundError"},
      {"bedrock model name is invalid",
       B,
       {.type = "botocore.exceptions.ClientError",
        .message = "Model 'x' is invalid",
        .response_status = 400},
       "ModelNotFoundError"},
      {"bedrock name alone",
       B,
       {.type = "botocore.exceptions.ClientError",
        .message = "'x' is invalid",
        .response_status = 400},
       "ProviderInvalidArgsError"},
      {"bedrock request exceeded",
       B,
       {.type = "botocore.exceptions.ClientError",
        .message = "Your request exceeded the limit",
        .response_status = 429},
       "ContextOverflowError"},
      {"bedrock 429 with hint",
       B,
       {.type = "botocore.exceptions.ClientError",
        .message = "Too many",
        .response_status = 429,
        .headers = ra7},
       "ProviderRateLimitError",
       true,
       7},
      {"bedrock 503 with hint",
       B,
       {.type = "botocore.exceptions.ClientError",
        .message = "busy",
        .response_status = 503,
        .headers = ra7},
       "ProviderOverloadedError",
       true,
       7},
      {"bedrock 402 not in table",
       B,
       {.type = "botocore.exceptions.ClientError", .response_status = 402},
       "ProviderAuthError"},  // the common strategy's table
      {"bedrock max length",
       B,
       {.type = "x.E", .message = "expected maxLength: 10, actual: 20"},
       "ContextOverflowError"},
      {"bedrock max length without colons",
       B,
       {.type = "x.E", .message = "expected maxLength 10, actual 20"},
       kRuntime},
      {"bedrock exceeds at the end", B, {.type = "x.E", .message = "input exceeds"}, kRuntime},
      {"bedrock capacity",
       B,
       {.type = "botocore.exceptions.CapacityNotAvailableError"},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"bedrock read timeout",
       B,
       {.type = "botocore.exceptions.ReadTimeoutError"},
       "APITimeoutError"},
      {"bedrock endpoint connection",
       B,
       {.type = "botocore.exceptions.EndpointConnectionError"},
       "ProviderInternalError"},
      // Google
      {"google quota is billing",
       G,
       {.type = "google.genai.errors.ClientError",
        .message = "You exceeded your current quota, please check your plan and billing details.",
        .code = 429},
       "ProviderBillingError",
       std::nullopt,
       std::nullopt},
      {"google 429 with hint",
       G,
       {.type = "google.genai.errors.ClientError",
        .code = 429,
        .response_status = 429,
        .headers = ra7},
       "ProviderRateLimitError",
       true,
       7},
      {"google 503 hint",
       G,
       {.type = "google.genai.errors.ServerError",
        .code = 503,
        .response_status = 503,
        .headers = ra7},
       "ProviderOverloadedError",
       true,
       7},
      {"google 529 no hint",
       G,
       {.type = "google.genai.errors.ServerError",
        .code = 529,
        .response_status = 529,
        .headers = ra7},
       "ProviderOverloadedError",
       true,
       std::nullopt},
      {"google 504",
       G,
       {.type = "google.genai.errors.ServerError", .code = 504},
       "APITimeoutError"},
      {"google deadline by name",
       G,
       {.type = "google.genai.errors.DeadlineExceeded", .code = 408},
       "APITimeoutError"},
      {"google payload size",
       G,
       {.type = "x.E", .message = "Request payload size exceeds the limit: 100 bytes."},
       "ContextOverflowError"},
      {"google input token count",
       G,
       {.type = "x.E",
        .message = "The INPUT TOKEN count (5) exceeds the maximum number of tokens allowed"},
       "ContextOverflowError"},
      {"google without the number",
       G,
       {.type = "x.E",
        .message = "The input token count exceeds the maximum number of tokens allowed"},
       kRuntime},
      {"google digits as text", G, {.type = "x.E", .code = "429"}, kRuntime},
      // Cohere
      {"cohere rate limit, no hint",
       CO,
       {.type = "cohere.errors.too_many_requests_error.TooManyRequestsError",
        .response_status = 429,
        .headers = ra7},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"cohere not found is invalid args",
       CO,
       {.type = "cohere.errors.not_found_error.NotFoundError"},
       "ProviderInvalidArgsError"},
      {"cohere gateway timeout is overloaded",
       CO,
       {.type = "cohere.errors.gateway_timeout_error.GatewayTimeoutError"},
       "ProviderOverloadedError",
       true},
      {"cohere input too long",
       CO,
       {.type = "cohere.errors.bad_request_error.BadRequestError", .message = "input is too long"},
       "ContextOverflowError"},
      {"cohere max_tokens joined", CO, {.type = "x.E", .message = "bad max_tokens"}, kRuntime},
      {"cohere token limit spacing",
       CO,
       {.type = "x.E", .message = "hit TOKEN \t LIMIT"},
       "ContextOverflowError"},
      {"cohere builtin not implemented", CO, {.type = "builtins.NotImplementedError"}, kRuntime},
      // Jina
      {"jina 503 no hint",
       J,
       {.type = "aiohttp.ClientResponseError",
        .response_status = 503,
        .headers = ra7,
        .status = 503},
       "ProviderOverloadedError",
       true,
       std::nullopt},
      {"jina 502", J, {.type = "x.E", .status = 502}, "ProviderOverloadedError"},
      {"jina 505", J, {.type = "x.E", .status = 505}, "ProviderInternalError"},
      {"jina 599", J, {.type = "x.E", .status = 599}, "ProviderInternalError"},
      {"jina 600", J, {.type = "x.E", .status = 600}, kRuntime},
      {"jina own status wins",
       J,
       {.type = "x.E", .response_status = 500, .status = 429},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"jina response status",
       J,
       {.type = "httpx.HTTPStatusError", .response_status = 502},
       "ProviderOverloadedError"},
      {"jina status 0",
       J,
       {.type = "x.E", .response_status = 503, .status = 0},
       "ProviderOverloadedError"},  // the common strategy reads the response
      {"jina status as text", J, {.type = "x.E", .status = "503"}, kRuntime},
      {"jina refused connection", J, {.type = "httpx.ConnectError"}, "APIConnectionError"},
      // OpenAI
      {"openai code rate limit",
       O,
       {.type = "openai.BadRequestError",
        .message = "whatever",
        .status_code = 400,
        .code = "rate_limit_exceeded"},
       "ProviderRateLimitError",
       true},
      {"openai quota with throttle prose",
       O,
       {.type = "openai.RateLimitError",
        .message = "Exceeded token rate limit for the deployment",
        .status_code = 429,
        .code = "insufficient_quota"},
       "ProviderRateLimitError",
       true},
      {"openai quota is billing",
       O,
       {.type = "openai.RateLimitError",
        .message = "You exceeded your current quota, please check your plan and billing details.",
        .status_code = 429,
        .code = "insufficient_quota",
        .response_status = 429,
        .headers = ra7},
       "ProviderBillingError",
       std::nullopt},
      {"openai numeric code",
       O,
       {.type = "builtins.Exception", .code = 429},
       "ProviderRateLimitError",
       true},
      {"openai digit code",
       O,
       {.type = "builtins.Exception", .code = "429"},
       "ProviderRateLimitError",
       true},
      {"openai 402 is auth", O, {.type = "x.E", .status_code = 402}, "ProviderAuthError"},
      {"openai rate limit not set",
       O,
       {.type = "x.E", .message = "Rate limit not set for this key"},
       "ProviderInvalidArgsError"},
      {"openai requested tokens",
       O,
       {.type = "x.E", .message = "Requested 9000 tokens, max 8192 tokens"},
       "ContextOverflowError"},
      {"openai per-minute tokens",
       O,
       {.type = "x.E", .message = "Requested 9000 tokens, max 8192 tokens per minute"},
       "ProviderRateLimitError",
       true},
      {"openai rate limit on line 2",
       O,
       {.type = "x.E", .message = "oops\nrate limit exceeded"},
       kRuntime},
      {"openai conflict is overloaded",
       O,
       {.type = "openai.ConflictError", .status_code = 409},
       "ProviderOverloadedError",
       true},
      {"openai 429 hint",
       O,
       {.type = "openai.RateLimitError",
        .message = "slow",
        .status_code = 429,
        .response_status = 429,
        .headers = ra7},
       "ProviderRateLimitError",
       true,
       7},
      {"openai 429 hint in milliseconds",
       O,
       {.type = "openai.RateLimitError",
        .message = "slow",
        .status_code = 429,
        .response_status = 429,
        .headers = {{"retry-after-ms", "1500"}, {"Retry-After", "30"}}},
       "ProviderRateLimitError",
       true,
       2},
      {"openai 503 hint as a past date",
       O,
       {.type = "openai.InternalServerError",
        .message = "busy",
        .status_code = 503,
        .response_status = 503,
        .headers = {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
       "ProviderOverloadedError",
       true,
       0},
      {"openai unusable hint",
       O,
       {.type = "openai.RateLimitError",
        .message = "slow",
        .status_code = 429,
        .response_status = 429,
        .headers = {{"Retry-After", "soon"}}},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"openai status 0 falls to code",
       O,
       {.type = "x.E", .status_code = 0, .code = 503},
       "ProviderOverloadedError",
       true},
      {"openai invalid api key",
       O,
       {.type = "openai.AuthenticationError", .message = "Incorrect API key provided"},
       "ProviderAuthError"},
      // OpenRouter through the OpenAI client, and chat completions
      {"openrouter in-flight budget",
       OCC,
       {.type = "openai.RateLimitError",
        .status_code = 429,
        .code = "insufficient_quota",
        .body = Json{{"error", {{"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}}}}},
       "ProviderRateLimitError",
       true},
      {"openrouter 402 billing",
       OCC,
       {.type = "openai.APIStatusError", .status_code = 402},
       "ProviderBillingError"},
      {"openrouter 408 timeout",
       OCC,
       {.type = "openai.APIStatusError", .status_code = 408},
       "APITimeoutError"},
      {"openrouter other source hides code",
       OCC,
       {.type = "x.E",
        .code = "rate_limit_exceeded",
        .body = Json{{"metadata", {{"limit_source", "other"}}}}},
       "ProviderRateLimitError",
       true},  // the plain OpenAI strategy, next in the row
      {"openrouter top-level source ignored under error",
       OR,
       {.type = "x.E",
        .code = "zzz",
        .body = Json{{"error", Json::object()},
                     {"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}}},
       kRuntime},
      // TypeSafe
      {"typesafe image too large",
       TS,
       {.type = "typesafe_sdk._core.errors.TypeSafeAPIStatusError",
        .body = Json{{"detail", {{"error_type", "image_too_large"}}}},
        .status = 400},
       "ContextOverflowError"},
      {"typesafe moderation",
       TS,
       {.type = "x.E", .body = Json{{"error", {{"metadata", {{"reasons", {"violence"}}}}}}}},
       "ProviderInvalidArgsError"},
      {"typesafe max tokens message",
       TS,
       {.type = "x.E", .message = "MAX_TOKENS_EXCEEDED"},
       "ContextOverflowError"},
      {"typesafe 413", TS, {.type = "x.E", .status = 413}, "ContextOverflowError"},
      {"typesafe 504", TS, {.type = "x.E", .status = 504}, "APITimeoutError"},
      {"typesafe 402", TS, {.type = "x.E", .status = 402}, "ProviderBillingError"},
      {"typesafe status text", TS, {.type = "x.E", .status = "429"}, kRuntime},
      {"typesafe 429 no hint",
       TS,
       {.type = "x.E", .response_status = 429, .headers = ra7, .status = 429},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"typesafe httpx2", TS, {.type = "httpx2.ReadTimeout"}, "APITimeoutError"},
      {"typesafe validation",
       TS,
       {.type = "typesafe_sdk._core.errors.TypeSafeAPIResponseValidationError"},
       "ProviderInternalError"},
      {"openrouter typesafe first",
       OR,
       {.type = "x.E",
        .body = Json{{"detail", {{"error_type", "string_too_long"}}}},
        .status = 400},
       "ContextOverflowError"},
      // LangChain and LiteLLM
      {"langchain code",
       LC,
       {.type = "langchain_core.exceptions.OutputParserException",
        .error_code = "MODEL_RATE_LIMIT"},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"langchain parsing failure",
       LC,
       {.type = "x.E", .error_code = "OUTPUT_PARSING_FAILURE"},
       "ProviderInternalError"},
      {"langchain lower case", LC, {.type = "x.E", .error_code = "model_rate_limit"}, kRuntime},
      {"langchain openai error", LC, {.type = "openai.NotFoundError"}, "ModelNotFoundError"},
      {"langchain cohere phrase",
       LC,
       {.type = "x.E", .message = "token limit reached"},
       "ContextOverflowError"},  // the OpenAI patterns come first
      {"litellm context window",
       LL,
       {.type = "litellm.ContextWindowExceededError", .message = "context window exceeded"},
       "ProviderInvalidArgsError"},
      {"litellm budget",
       LL,
       {.type = "litellm.BudgetExceededError"},
       "ProviderRateLimitError",
       true},
      {"litellm unknown provider",
       LL,
       {.type = "litellm.LiteLLMUnknownProvider"},
       "ModelNotFoundError"},
      // TwelveLabs and Voyage
      {"twelvelabs too long",
       TL,
       {.type = "twelvelabs.BadRequestError", .message = "input is TOO LONG"},
       "ContextOverflowError"},
      {"twelvelabs conflict", TL, {.type = "twelvelabs.ConflictError"}, "ProviderInvalidArgsError"},
      {"voyage try again", V, {.type = "voyageai.error.TryAgain"}, "ProviderRateLimitError", true},
      {"voyage timeout", V, {.type = "voyageai.error.Timeout"}, "APITimeoutError"},
      {"voyage exceeds tokens",
       V,
       {.type = "voyageai.error.APIError", .message = "request exceeds the maximum tokens"},
       "ContextOverflowError"},
      // xAI
      {"xai unavailable",
       X,
       {.type = "grpc.aio.AioRpcError", .grpc_code = 14},
       "APIConnectionError"},
      {"xai resource exhausted",
       X,
       {.type = "grpc.aio.AioRpcError", .grpc_code = 8},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"xai aborted",
       X,
       {.type = "grpc.aio.AioRpcError", .grpc_code = 10},
       "ProviderConflictError"},
      {"xai cancelled", X, {.type = "grpc.aio.AioRpcError", .grpc_code = 1}, kRuntime},
      // No row: the common strategy alone.
      {"perplexity read timeout", P, {.type = "httpx.ReadTimeout"}, "APITimeoutError"},
      {"perplexity 429 no hint",
       P,
       {.type = "httpx.HTTPStatusError", .response_status = 429, .headers = ra7},
       "ProviderRateLimitError",
       true,
       std::nullopt},
      {"perplexity unknown", P, {.type = "perplexity.Boom"}, kRuntime},
  };
}

TEST(InvokerErrorTranslator, ProviderErrorTables) {
  for (const auto& c : cases()) {
    // Adds the row's label to a failure message, without which the failing case could not be told
    // from the others.
    SCOPED_TRACE(c.label);
    // Built anew for each case, because the provider is fixed when the translator is created.
    InvokerErrorTranslator translate(c.provider, "TestInvoker");
    const auto out = translate(c.error.raise());
    const BaseInvokerError* e = as_invoker_error(out);
    // Ends the whole test, remaining cases included, since e is dereferenced right below.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->class_name(), c.want_class);
    EXPECT_EQ(e->invoker_class_name(), "TestInvoker");
    // Checks the prefix alone, because the rest of the message depends on which strategy and
    // factory built the error.
    EXPECT_TRUE(e->message().starts_with("[TestInvoker] "));
    if (c.retryable) {
      ASSERT_TRUE(e->recovery());
      EXPECT_EQ(e->recovery()->retryable, *c.retryable);
      EXPECT_EQ(e->recovery()->retry_after_seconds, c.retry_after);
    }
    // Takes what follows the last dot: "botocore.exceptions.ClientError" gives "ClientError". It
    // also confirms that the underlying error was recorded when the fallback was used.
    EXPECT_EQ(e->debug_info()["error_type"], c.error.type.substr(c.error.type.rfind('.') + 1));
  }
}

TEST(InvokerErrorTranslator, InvokerErrorsAndCancellationPassThrough) {
  InvokerErrorTranslator translate(ModelProvider::OPENAI, "OpenAILMInvoker");
  // An error raised for another invoker keeps its name "Other"; wrapping it again would hide where
  // it came from.
  const auto own =
      std::make_exception_ptr(ProviderRateLimitError(InvokerErrorArgs{.class_name = "Other"}));
  const auto out = translate(own);
  EXPECT_EQ(out, own);
  EXPECT_EQ(as_invoker_error(out)->invoker_class_name(), "Other");
  const auto cancelled = std::make_exception_ptr(qorv_core::CancelledError("cancelled"));
  EXPECT_EQ(translate(cancelled), cancelled);
  // Asio's cancellation is the same cancellation; the core library's time-out (the retry's own
  // deadline) is no provider failure. Neither becomes an invoker error.
  const auto aborted = std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted, "co_await"));
  // Compared by class name and not by pointer, because Asio's error is converted into a new
  // CancelledError.
  EXPECT_EQ(qorv_core::error_class_name(translate(aborted)), "CancelledError");
  const auto timed_out = std::make_exception_ptr(qorv_core::TimeoutError("late"));
  EXPECT_EQ(translate(timed_out), timed_out);
  // Twice translated is the same object.
  const auto once = translate(std::make_exception_ptr(std::runtime_error("x")));
  // Translating has to be repeatable, since an error may meet more than one translator on its way
  // up.
  EXPECT_EQ(translate(once), once);
  EXPECT_EQ(as_invoker_error(once)->class_name(), "InvokerRuntimeError");
}

TEST(InvokerErrorTranslator, EmbeddedProviderErrorsResolveLikeClientErrors) {
  InvokerErrorTranslator translate(ModelProvider::OPENAI, "OpenAILMInvoker");
  // With no message given, a fixed text takes its place and appears as original_message. It says
  // nothing about context length, so the code alone leads to ContextOverflowError.
  const auto e = translate(std::make_exception_ptr(
      utils::build_openai_embedded_error(nullptr, "context_length_exceeded")));
  EXPECT_EQ(as_invoker_error(e)->class_name(), "ContextOverflowError");
  EXPECT_EQ(as_invoker_error(e)->debug_info()["original_message"],
            "The model provider reported an error in the response.");
  const auto no_org = translate(
      std::make_exception_ptr(utils::build_openai_embedded_error("org", "no_organization", 401)));
  // The code "no_organization" selects the specific factory, whose message replaces both the
  // provider's text "org" and the default message for an authentication error.
  EXPECT_EQ(as_invoker_error(no_org)->message(),
            "[OpenAILMInvoker] Ensure the API key belongs to a valid organization.");
}

}  // namespace
}  // namespace qorv_inference::exceptions
