/*
 * Builds invokers for the Portkey gateway from tables of options and checks what they log, refuse,
 * keep as configuration and send to a local scripted HTTP server. Requests are compared with
 * golden headers and bodies looked up by case name, so a new authentication case needs a golden
 * entry of the same name. Authentication is chosen and logged while the invoker is constructed,
 * which is why log captures are set up before it and refusals are caught around the constructor.
 * The PORTKEY_API_KEY variable is state shared by the whole process, and tests that depend on its
 * value set or clear it for their own scope.
 */
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/stream_rechunking.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace portkey_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::PortkeyLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::TokenUsage;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// A header missing from this list is not compared at all. The retry header is listed although it
// is removed from the expected set, so sending it would fail the comparison.
constexpr const char* PORTKEY_HEADERS[] = {"x-portkey-api-key",
                                           "x-portkey-config",
                                           "x-portkey-custom-host",
                                           "x-portkey-provider",
                                           "Authorization",
                                           "x-portkey-request-timeout",
                                           "x-portkey-strict-open-ai-compliance",
                                           "x-portkey-max-retries"};

// The gateway headers of a request, by lower-case name; absent ones are left out.
Json gateway_headers(const ReceivedRequest& r) {
  Json out = Json::object();
  for (const char* name : PORTKEY_HEADERS) {
    std::string lower(name);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto value = r.headers.get(name)) out[lower] = *value;
  }
  return out;
}

// What the gateway's own npm client sends for the same options
// (tests/tools/gen_portkey_client_golden.mjs), less its retry header: this client makes no
// retries of its own, so it sends none.
const Json& golden(const std::string& name) {
  // Loaded once and kept for the life of the process, so the references returned from it stay
  // valid.
  static const Json cases = qorv_testing::fixture_json("portkey/client_headers.golden.json");
  for (const Json& c : cases) {
    if (c["name"] == name) return c;
  }
  // A misspelt case name stops the test with its name instead of comparing against an empty value.
  throw std::runtime_error("no golden case " + name);
}

// A null pointer becomes an option that was not given, while an empty string would still count as
// given. The tables can thus leave an option out by writing nullptr.
std::optional<qorv_core::Secret> secret(const char* text) {
  if (text == nullptr) return std::nullopt;
  return qorv_core::Secret(text);
}
std::optional<std::string> text(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// One set of constructor options with the log lines it should cause. `name` is also the key of the
// golden case, and a nullptr field leaves that option unset.
struct AuthCase {
  const char* name;
  const char* model_name;
  const char* portkey_api_key;
  const char* provider;
  const char* api_key;
  const char* config;
  const char* provider_api_key;
  const char* custom_host;
  // Info lines naming the entries of the winning method, in order.
  std::vector<std::string> info;
};

// The cases fix the precedence between methods. A config wins even when a provider, its key and a
// custom host are given too, and a model name of the form "@slug/model" wins over a provider. When
// a legacy key is present, `api_key` changes its role and is sent upstream as the provider's key,
// which adds 'Authorization' to the second log line.
std::vector<AuthCase> auth_cases() {
  // The parameter list is empty because the model name alone selects this method, and it travels
  // in the body and not in a header.
  const char* catalog = "Using Portkey Model Catalog authentication with parameters: []";
  const char* config = "Using Portkey Config ID authentication with parameters: ['config']";
  return {
      {"catalog_combined",
       "@openai-custom/gpt-5-nano",
       nullptr,
       nullptr,
       "pk-1",
       nullptr,
       nullptr,
       nullptr,
       {catalog}},
      {"config_wins",
       "gpt-5-nano",
       nullptr,
       "openai",
       "pk-1",
       "pc-route-1",
       "sk-up",
       "https://llm.internal/v1",
       {config}},
      {"config_without_model",
       nullptr,
       nullptr,
       nullptr,
       "pk-1",
       "pc-route-1",
       nullptr,
       nullptr,
       {config}},
      {"catalog_beats_provider",
       "@catalog-slug/model-slug",
       nullptr,
       "openai",
       "pk-1",
       nullptr,
       nullptr,
       nullptr,
       {catalog}},
      {"catalog_separate",
       "gpt-5-nano",
       nullptr,
       "@openai-custom",
       "pk-1",
       nullptr,
       nullptr,
       nullptr,
       {"Using Portkey Provider authentication with parameters: ['provider']"}},
      {"direct_custom_host",
       "gpt-5-nano",
       nullptr,
       "openai",
       "pk-1",
       nullptr,
       "sk-up",
       "https://llm.internal/v1",
       {"Using Portkey Provider authentication with parameters: ['custom_host', 'provider']",
        "Using Portkey Provider authentication with parameters: ['custom_host', 'provider', "
        "'Authorization']"}},
      {"legacy_key_alone",
       "@openai-custom/gpt-5-nano",
       "pk-legacy",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {catalog}},
      {"legacy_key_moves_api_key_upstream",
       "gpt-5-nano",
       "pk-legacy",
       "openai",
       "sk-given",
       nullptr,
       nullptr,
       nullptr,
       {"Using Portkey Provider authentication with parameters: ['provider']",
        "Using Portkey Provider authentication with parameters: ['provider', 'Authorization']"}},
  };
}

// The server must already exist, since its URL becomes the base URL. The limit of 3 retries is set
// so that the header comparison can show it is not passed on to the gateway.
PortkeyLMInvoker::Options options_of(const AuthCase& c, const ScriptedHttpServer& server) {
  PortkeyLMInvoker::Options o;
  o.model_name = text(c.model_name);
  o.portkey_api_key = secret(c.portkey_api_key);
  o.provider = text(c.provider);
  o.api_key = secret(c.api_key);
  o.config = text(c.config);
  o.provider_api_key = secret(c.provider_api_key);
  o.custom_host = text(c.custom_host);
  o.retry_config = qorv_core::RetryConfig::from_json({{"max_retries", 3}, {"timeout", 30.0}});
  o.base_url = server.url("/v1");
  return o;
}

TEST(PortkeyInvoker, SendsOnlyTheHeadersOfTheWinningAuthenticationMethod) {
  // The variable can supply the gateway key when no option does, as the streaming test relies on,
  // so it is cleared to leave each case with its own keys only.
  qorv_testing::ScopedEnv env("PORTKEY_API_KEY", nullptr);
  for (const AuthCase& c : auth_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({{.method = "POST",
                                .target = "/v1/chat/completions",
                                .response = ScriptedResponse::json(
                                    200, qorv_testing::read_fixture("portkey/text.json"))}});
    // Must be in place before the next line: the lines that name the method are written by the
    // constructor, and they are collected before any request is made.
    qorv_core::LogCapture logs;
    PortkeyLMInvoker invoker(options_of(c, server));
    std::vector<std::string> info;
    for (const auto& record : logs.records()) {
      if (record.text.starts_with("Using Portkey")) info.push_back(record.text);
    }
    EXPECT_EQ(info, c.info);
    // The deprecation warning has to appear exactly when the legacy key is used, so the cases
    // without that key check its absence.
    EXPECT_EQ(logs.contains("deprecated"), c.portkey_api_key != nullptr);

    LMOutput out = qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
    EXPECT_EQ(out.text(), "Hello from the gateway.");
    ASSERT_EQ(server.received().size(), 1u);
    const ReceivedRequest r = server.received()[0];
    const Json& expected = golden(c.name);
    Json headers = expected["headers"];
    // Removed from the expected side only; the actual headers are compared unfiltered.
    headers.erase("x-portkey-max-retries");
    EXPECT_EQ(gateway_headers(r), headers);
    EXPECT_EQ(r.target, expected["path"]);
    Json body = Json::parse(r.body);
    // Presence and value are checked separately, because value() with a null default cannot tell a
    // missing model from one sent as null. The case with a config and no model depends on this.
    EXPECT_EQ(body.contains("model"), expected["body"].contains("model"));
    EXPECT_EQ(body.value("model", Json()), expected["body"].value("model", Json()));
    // Without an event emitter the call does not stream; the streaming test below passes one and
    // expects true.
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("stream_options"));
  }
}

// Each option set must be refused by the constructor with the exact message, so the table also
// fixes the order of the checks. "thinking_effort" repeats the three conflicting keys of
// "three_keys" yet expects the thinking message, which means thinking is validated before the
// keys. The budget of 1023 is one below the lowest value accepted.
TEST(PortkeyInvoker, RefusesConflictingOrMissingAuthentication) {
  struct Case {
    const char* name;
    PortkeyLMInvoker::Options options;
    std::string message;
  };
  std::vector<Case> cases = {
      {"three_keys",
       {.model_name = "@a/b",
        .portkey_api_key = secret("pk"),
        .api_key = secret("k"),
        .provider_api_key = secret("sk")},
       "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use "
       "`api_key` for Portkey API key and `provider_api_key` for provider API key."},
      {"direct_provider_without_key",
       {.provider = "openai", .api_key = secret("k")},
       "`provider_api_key` is required when using provider authentication."},
      {"catalog_name_without_slash",
       {.model_name = "@openai-custom", .api_key = secret("k")},
       "No authentication method provided. Valid authentication methods:\n" +
           qorv_inference::lm_invoker::VALID_AUTH_METHODS},
      {"legacy_key_alone_without_method",
       {.portkey_api_key = secret("pk")},
       "No authentication method provided. Valid authentication methods:\n" +
           qorv_inference::lm_invoker::VALID_AUTH_METHODS},
      {"thinking_effort",
       {.model_name = "@a/b",
        .portkey_api_key = secret("pk"),
        .api_key = secret("k"),
        .provider_api_key = secret("sk"),
        .thinking = Json{{"enabled", true}, {"effort", "high"}}},
       "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific "
       "`thinking.kwargs`."},
      {"thinking_budget_1023",
       {.model_name = "@a/b",
        .api_key = secret("k"),
        .thinking = Json{{"enabled", true}, {"kwargs", {{"budget_tokens", 1023}}}}},
       "The thinking `budget_tokens` must be greater than or equal to 1024."},
  };
  // Not const, because the options are moved out of the case; each case can be used once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      PortkeyLMInvoker invoker(std::move(c.options));
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "constructed";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The refusals above build their expected text from this same constant and would pass whatever
  // it held, so its number of line breaks is checked on its own.
  EXPECT_EQ(std::count(qorv_inference::lm_invoker::VALID_AUTH_METHODS.begin(),
                       qorv_inference::lm_invoker::VALID_AUTH_METHODS.end(), '\n'),
            4);
}

// The gateway's time-out header is whole milliseconds rounded up: a fraction of one never
// shortens the bound (a time-out under a millisecond would be "0", one that fires at once).
// The client's record keeps the product as it is.
TEST(PortkeyInvoker, SendsTheRequestTimeoutRoundedUpToWholeMilliseconds) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("portkey/text.json"))}});
  PortkeyLMInvoker::Options options;
  options.model_name = "@openai-custom/gpt-5-nano";
  options.api_key = qorv_core::Secret("pk-1");
  // 2.0004 seconds are 2000.4 milliseconds. Rounding to the nearest would send 2000, so the
  // expected 2001 proves that the value is rounded up.
  options.retry_config = qorv_core::RetryConfig::from_timeout(2.0004);
  options.base_url = server.url("/v1");
  PortkeyLMInvoker invoker(std::move(options));
  // Compared as doubles with a tolerance, since the product of seconds and 1000 need not be
  // exactly 2000.4.
  EXPECT_DOUBLE_EQ(invoker.client_kwargs()["request_timeout"].get<double>(), 2000.4);
  (void)qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].headers.get("x-portkey-request-timeout"), "2001");

  // 0.0004 seconds are 0.4 milliseconds, which must become 1 and not 0. The headers are read from
  // the invoker directly, so no request is needed.
  PortkeyLMInvoker tiny({.model_name = "@a/b",
                         .api_key = qorv_core::Secret("k"),
                         .retry_config = qorv_core::RetryConfig::from_timeout(0.0004)});
  // The headers form an ordered list of name and value pairs, which become arrays of two in Json;
  // the time-out is expected first.
  const Json headers = Json(tiny.portkey_headers());
  EXPECT_EQ(headers[0], Json::array({"x-portkey-request-timeout", "1"}));
}

TEST(PortkeyInvoker, BuildsTheThinkingBlockAndTheRequestConfiguration) {
  PortkeyLMInvoker invoker({.model_name = "@anthropic/claude-sonnet-4",
                            .api_key = qorv_core::Secret("k"),
                            .thinking = true});
  // Plain `true` for thinking is filled in with a budget of 1024. The whole object is compared, so
  // an extra key in the configuration would fail too.
  EXPECT_EQ(invoker._builtin_config,
            Json({{"thinking", {{"type", "enabled"}, {"budget_tokens", 1024}}},
                  {"model", "@anthropic/claude-sonnet-4"}}));
  EXPECT_EQ(invoker.thinking.kwargs, Json({{"budget_tokens", 1024}}));
  EXPECT_EQ(invoker.client_kwargs()["strict_open_ai_compliance"], false);
  // No retry configuration was given, so this is the default bound, kept in milliseconds.
  EXPECT_EQ(invoker.client_kwargs()["request_timeout"], 30000.0);
  // The gateway's client retries nothing: the invoker's own retry is the only one.
  EXPECT_EQ(invoker.client_kwargs()["max_retries"], 0);

  // With no time-out the header is left out rather than sent as zero. Comparing the full list also
  // shows that no other entry takes its place.
  PortkeyLMInvoker unbounded({.model_name = "@a/b",
                              .api_key = qorv_core::Secret("k"),
                              .retry_config = qorv_core::RetryConfig::from_timeout(std::nullopt)});
  EXPECT_EQ(Json(unbounded.portkey_headers()),
            Json::array({Json::array({"x-portkey-strict-open-ai-compliance", "false"})}));

  // A key given in `kwargs` replaces the built-in one, so "type" becomes "on" instead of
  // "enabled". The budget of exactly 1024 is the lower edge and is accepted.
  PortkeyLMInvoker exact(
      {.model_name = "@a/b",
       .api_key = qorv_core::Secret("k"),
       .thinking = Json{{"enabled", true}, {"kwargs", {{"budget_tokens", 1024}, {"type", "on"}}}}});
  EXPECT_EQ(exact._builtin_config["thinking"], Json({{"type", "on"}, {"budget_tokens", 1024}}));

  // Switched-off thinking leaves no block in the configuration, and its "effort" is ignored,
  // although the same setting is refused when thinking is enabled.
  PortkeyLMInvoker off({.model_name = "@a/b",
                        .api_key = qorv_core::Secret("k"),
                        .thinking = Json{{"enabled", false}, {"effort", "high"}}});
  EXPECT_EQ(off._builtin_config, Json({{"model", "@a/b"}}));
  EXPECT_EQ(off.client_kwargs()["strict_open_ai_compliance"], Json(nullptr));
  EXPECT_EQ(off.model_id(), "portkey/@a/b");

  // An empty schema mapping is no schema: no "response_format" is sent.
  PortkeyLMInvoker empty_schema(
      {.model_name = "@a/b", .api_key = qorv_core::Secret("k"), .response_schema = Json::object()});
  EXPECT_EQ(empty_schema._builtin_config, Json({{"model", "@a/b"}}));
  PortkeyLMInvoker with_schema({.model_name = "@a/b",
                                .api_key = qorv_core::Secret("k"),
                                .response_schema = Json{{"title", "Answer"}, {"type", "object"}}});
  EXPECT_TRUE(with_schema._builtin_config.contains("response_format"));
  // The key is part of the identity only as a fingerprint.
  EXPECT_EQ(off.client_kwargs().dump().find("\"k\""), std::string::npos);
}

TEST(PortkeyInvoker, StreamsThinkingFromTheFirstContentBlockOverTls) {
  // No key is passed in the options below, so the gateway key can come only from this variable.
  qorv_testing::ScopedEnv env("PORTKEY_API_KEY", "pk-env");
  // Filled by the server's check and read after the call. Both are declared before the server, so
  // they outlive the lambda that refers to them.
  Json body;
  std::string key;
  // The event stream is sent in pieces cut at the listed offsets. The neighbouring cuts 200 and
  // 201 make a piece of a single byte, which the parser has to join with the rest.
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [&](const ReceivedRequest& r) {
              body = Json::parse(r.body);
              key = r.headers.get("x-portkey-api-key").value_or("");
              // The catalog model name is the authentication method here and no provider key is
              // given, so nothing may be sent upstream as Authorization.
              EXPECT_FALSE(r.headers.get("Authorization").has_value());
            },
        .response = ScriptedResponse::sse(qorv_testing::chunks_sse("portkey/thinking.chunks.txt"),
                                          {5, 200, 201, 480})}},
      {.tls = true});
  PortkeyLMInvoker invoker({.model_name = "@anthropic/claude-sonnet-4",
                            .default_hyperparameters = Json{{"temperature", 1}},
                            .thinking = true,
                            .client_config = qorv_testing::trusting_client_config(),
                            .base_url = server.url("/v1")});
  // The persistent lifecycle retains one client, made at construction and used by the call.
  const auto retained = invoker.client();
  // Checked before the call, so that the comparison after it cannot pass with two null clients.
  ASSERT_NE(retained, nullptr);
  qorv_testing::EventRecorder recorder;
  qorv_inference::lm_invoker::InvokeOptions options;
  // The emitter is what turns streaming on for this call, as the "stream" value in the body
  // confirms.
  options.event_emitter = recorder.emitter();
  LMOutput out = qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));
  EXPECT_EQ(invoker.client(), retained);

  EXPECT_EQ(key, "pk-env");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["temperature"], 1);
  EXPECT_EQ(body["thinking"], Json({{"type", "enabled"}, {"budget_tokens", 1024}}));
  EXPECT_FALSE(body.contains("stream_options"));
  // The output holds one thinking item, joined from two fragments, while the recorder below sees
  // each fragment as its own event in order of arrival.
  ASSERT_EQ(out.thinkings().size(), 1u);
  EXPECT_EQ(out.thinkings()[0].thinking, "The user greets; answer briefly.");
  EXPECT_EQ(out.text(), "Hi there!");
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(12, 20));
  std::vector<std::string> thinking_values;
  for (const auto& e : *recorder.events) {
    if (e.type == "thinking") thinking_values.push_back(e.value.get<std::string>());
  }
  EXPECT_EQ(thinking_values, (std::vector<std::string>{"The user greets; ", "answer briefly."}));
}

// Asking for the client must throw instead of returning null, so a caller cannot mistake the
// missing client for a usable one. ADD_FAILURE covers the case where nothing is thrown.
TEST(PortkeyInvoker, NoClientIsRetainedInTheEphemeralLifecycle) {
  PortkeyLMInvoker invoker({.model_name = "@a/b", .api_key = secret("pk")});
  try {
    invoker.client();
    ADD_FAILURE() << "a client was returned";
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "client is not available in ephemeral mode; no client is retained between calls.");
  }
}

// Network reads can split the stream at any byte, so the output and events must not depend on
// where the cuts fall.
TEST(PortkeyInvoker, RechunkingTheThinkingStreamChangesNothing) {
  const std::string sse = qorv_testing::chunks_sse("portkey/thinking.chunks.txt");
  // The helper supplies the cuts and a recorder for each run, and the callback returns the output
  // for it to compare. Server and invoker are built anew inside, so nothing read in one run can
  // reach the next.
  qorv_testing::expect_rechunking_changes_nothing(
      sse.size(), [&](std::vector<std::size_t> cuts, const qorv_testing::EventRecorder& recorder) {
        ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse, std::move(cuts))}});
        PortkeyLMInvoker invoker({.model_name = "@anthropic/claude-sonnet-4",
                                  .api_key = secret("pk"),
                                  .thinking = true,
                                  .base_url = server.url("/v1")});
        qorv_inference::lm_invoker::InvokeOptions options;
        options.event_emitter = recorder.emitter();
        return qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));
      });
}

TEST(PortkeyInvoker, WarnsWhenAKeyWouldTravelInTheClear) {
  // Cleared so that "provider_key_only" really has no gateway key: its warning must then come from
  // the provider key alone.
  qorv_testing::ScopedEnv env("PORTKEY_API_KEY", nullptr);
  struct Case {
    const char* name;
    PortkeyLMInvoker::Options options;
    std::size_t warnings;
  };
  // The remote host is never contacted, because these invokers are constructed but not called. The
  // loopback case uses plain HTTP as well and expects no warning, since that traffic stays on the
  // machine.
  std::vector<Case> cases;
  cases.push_back(
      {"gateway_key",
       {.model_name = "@a/b", .api_key = secret("pk"), .base_url = "http://gw.example.com/v1"},
       1});
  cases.push_back({"provider_key_only",
                   {.model_name = "m",
                    .provider = "openai",
                    .provider_api_key = secret("sk"),
                    .base_url = "http://gw.example.com/v1"},
                   1});
  cases.push_back(
      {"loopback",
       {.model_name = "@a/b", .api_key = secret("pk"), .base_url = "http://127.0.0.1:9/v1"},
       0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_core::LogCapture logs;
    PortkeyLMInvoker invoker(std::move(c.options));
    // Counted rather than searched for, so a warning that is repeated fails the test just as a
    // missing one does.
    std::size_t warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.text.find("over plain HTTP") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace portkey_lm_invoker_test
