#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/aws_wire.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/invoker_error.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/stream_rechunking.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace bedrock_lm_invoker_test {

using qorv_core::Json;
using qorv_core::Secret;
using qorv_core::Task;
using qorv_inference::lm_invoker::BedrockLMInvoker;
using qorv_inference::lm_invoker::BedrockLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScopedEnv;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace qs = qorv_inference::schema;
namespace exceptions = qorv_inference::exceptions;
namespace wire = qorv_testing::aws;

constexpr const char* MODEL = "anthropic.claude-3-5-haiku-20241022-v1:0";
constexpr const char* MODEL_PATH = "/model/anthropic.claude-3-5-haiku-20241022-v1%3A0";
constexpr const char* PROMPT = "What is the weather in Oslo?";
const wire::ExpectedSigner SIGNER{.access_key_id = "AKIDINVOKERTEST",
                                  .secret_access_key = "invoker/secret",
                                  .region = "eu-north-1",
                                  .service = "bedrock"};

struct CleanEnv {
  ScopedEnv bearer{"AWS_BEARER_TOKEN_BEDROCK", nullptr};
  ScopedEnv key{"AWS_ACCESS_KEY_ID", nullptr};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", nullptr};
  ScopedEnv token{"AWS_SESSION_TOKEN", nullptr};
};

// The invoker makes its own client for each call, so it trusts the loopback certificate the
// way any program can: through OpenSSL's SSL_CERT_FILE, set before the first TLS use.
class BedrockInvoker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qorv_testing::trust_loopback_process_wide(); }
  CleanEnv env_;
};

qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Current weather of a city.",
      Json::parse(R"({"type":"object","properties":{"city":{"type":"string"},)"
                  R"("unit":{"type":"string"}},"required":["city"]})"),
      [](const Json& args) { return Json(args.value("city", std::string()) + ": 12C"); });
}

BedrockLMInvokerOptions options_for(const ScriptedHttpServer& server) {
  BedrockLMInvokerOptions o;
  o.model_name = MODEL;
  o.access_key_id = Secret(SIGNER.access_key_id);
  o.secret_access_key = Secret(SIGNER.secret_access_key);
  o.region_name = SIGNER.region;
  o.model_kwargs = Json{{"endpoint_url", server.url("")}};
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 10.0}};
  return o;
}

// The invoker and the input of each recorded conversation.
std::shared_ptr<BedrockLMInvoker> invoker_for(const ScriptedHttpServer& server,
                                              const std::string& name, int max_retries = 0) {
  BedrockLMInvokerOptions o = options_for(server);
  o.retry_config = Json{{"max_retries", max_retries}, {"timeout", 10.0}};
  if (name == "tool_use") o.tools = std::vector<qs::LMTool>{weather_tool()};
  if (name == "reasoning") {
    o.default_hyperparameters =
        Json::parse(R"({"inferenceConfig":{"maxTokens":2048},"additionalModelRequestFields":)"
                    R"({"reasoning_config":{"type":"enabled","budget_tokens":1024}}})");
  }
  return std::make_shared<BedrockLMInvoker>(std::move(o));
}

qs::LMInput input_for(const std::string& name) {
  if (name == "cache_usage") {
    return std::vector<qs::Message>{qs::Message::system("You are terse."),
                                    qs::Message::user(std::string(PROMPT))};
  }
  if (name == "attachments") {
    auto image = std::make_shared<const qs::attachment::Attachment>(
        std::string(
            "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33),
        "pixel.png", "image/png", "png");
    auto pdf = std::make_shared<const qs::attachment::Attachment>(
        std::string("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"), "Q3 report (final).pdf",
        "application/pdf", "pdf");
    return std::vector<qs::Message>{
        qs::Message::user({std::string("Describe both files."), image, pdf})};
  }
  return std::string(PROMPT);
}

// A conversation's stream framed as the service frames it: one event-stream message each.
std::string events_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    const Json event = Json::parse(line);
    out += wire::event_message(event.begin().key(), event.begin().value().dump());
  }
  return out;
}

std::string events_of(const std::string& name) {
  return events_of(qorv_testing::fixture_chunks("bedrock/" + name + ".chunks.txt"));
}

ScriptedResponse event_stream(const std::string& bytes, std::vector<std::size_t> cuts = {}) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(bytes.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(bytes.substr(at));
  return ScriptedResponse::streamed(200, {{"Content-Type", "application/vnd.amazon.eventstream"}},
                                    pieces);
}

// A Converse or ConverseStream call: signed for the caller's region under "bedrock", the
// recorded request body.
Exchange converse_call(ScriptedResponse response, bool stream, const std::string& name = "text") {
  Exchange e;
  e.method = "POST";
  e.target = std::string(MODEL_PATH) + (stream ? "/converse-stream" : "/converse");
  e.check = [name](const ReceivedRequest& r) {
    EXPECT_EQ(wire::check_sigv4(r, SIGNER), "");
    EXPECT_EQ(
        nlohmann::json::parse(r.body),
        nlohmann::json::parse(qorv_testing::read_fixture("bedrock/" + name + ".request.json")));
  };
  e.response = std::move(response);
  return e;
}

using Recorder = qorv_testing::EventRecorder;

Task<qs::LMOutput> call(std::shared_ptr<BedrockLMInvoker> invoker, qs::LMInput input,
                        InvokeOptions options) {
  qs::LMOutput out = co_await invoker->invoke(std::move(input), std::move(options));
  co_return out;
}

qs::LMOutput standard(std::shared_ptr<BedrockLMInvoker> invoker, const std::string& name) {
  return qorv_testing::run_loop(call(std::move(invoker), input_for(name), {}));
}

qs::LMOutput streamed(std::shared_ptr<BedrockLMInvoker> invoker, const std::string& name,
                      const Recorder& recorder) {
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  return qorv_testing::run_loop(call(std::move(invoker), input_for(name), std::move(options)));
}

void expect_same_output(const qs::LMOutput& a, const qs::LMOutput& b) {
  EXPECT_EQ(Json(a.outputs), Json(b.outputs));
  EXPECT_EQ(a.token_usage, b.token_usage);
  EXPECT_EQ(a.finish_details, b.finish_details);
}

// ---- construction and configuration ----

TEST_F(BedrockInvoker, ConstructionFromAModelNameAlone) {
  BedrockLMInvoker invoker({.model_name = "amazon.nova-lite-v1:0"});
  EXPECT_EQ(invoker.model_id(), "bedrock/amazon.nova-lite-v1:0");
  EXPECT_EQ(invoker.client_kwargs().dump(),
            R"({"service_name":"bedrock-runtime","region_name":"us-east-1"})");
  EXPECT_EQ(invoker._builtin_config, Json::object());
  EXPECT_NO_THROW(qorv_testing::run_loop(invoker.release_resources()));
}

// The caller's mapping is copied before the region is written into it.
TEST_F(BedrockInvoker, ModelKwargsAreCopiedNeverShared) {
  BedrockLMInvokerOptions o;
  o.model_name = "m";
  o.region_name = "ap-south-1";
  const Json caller = {{"region_name", "us-west-2"}, {"timeout", 5}};
  o.model_kwargs = caller;
  BedrockLMInvoker invoker(o);
  EXPECT_EQ(invoker.client_kwargs().dump(),
            R"({"region_name":"ap-south-1","timeout":5,"service_name":"bedrock-runtime"})");
  o.region_name = "eu-west-1";
  BedrockLMInvoker other(o);
  EXPECT_EQ(invoker.client_kwargs()["region_name"], "ap-south-1");
  EXPECT_EQ(other.client_kwargs()["region_name"], "eu-west-1");
  EXPECT_EQ(*o.model_kwargs, caller);

  o.model_kwargs = Json{{"verify_ssl", false}};
  EXPECT_EQ(qorv_testing::error_of<qorv_core::TypeError>([&] { BedrockLMInvoker bad(o); }),
            "client() got an unexpected keyword argument 'verify_ssl'");
}

TEST_F(BedrockInvoker, ToolsAndResponseSchemaBuildTheToolConfiguration) {
  BedrockLMInvokerOptions o;
  o.model_name = "m";
  qorv_core::Tool second = qorv_core::Tool::from_function(
      "now", "The time.", Json::parse(R"({"type":"object","properties":{}})"),
      [](const Json&) { return Json("noon"); });
  o.tools = std::vector<qs::LMTool>{weather_tool(), second};
  BedrockLMInvoker with_tools(o);
  const Json& tools = with_tools._builtin_config["toolConfig"];
  ASSERT_EQ(tools["tools"].size(), 2u);
  EXPECT_EQ(tools["tools"][1]["toolSpec"]["name"], "now");
  EXPECT_EQ(tools["tools"][0]["toolSpec"]["inputSchema"]["json"]["required"][0], "city");
  EXPECT_FALSE(tools.contains("toolChoice"));

  BedrockLMInvokerOptions s;
  s.model_name = "m";
  s.response_schema =
      Json::parse(R"({"title":"Weather","type":"object","properties":{"city":{"type":"string"}}})");
  BedrockLMInvoker with_schema(s);
  const Json& forced = with_schema._builtin_config["toolConfig"];
  EXPECT_EQ(forced["tools"][0]["toolSpec"]["name"], "Weather");
  EXPECT_EQ(forced["tools"][0]["toolSpec"]["description"], "Weather");
  EXPECT_EQ(forced["toolChoice"].dump(), R"({"tool":{"name":"Weather"}})");
  // An empty list of tools keeps the forced tool; tools after clearing the schema are plain.
  with_schema.set_tools(std::vector<qs::LMTool>{});
  EXPECT_TRUE(with_schema._builtin_config["toolConfig"].contains("toolChoice"));
  with_schema.clear_response_schema();
  with_schema.set_tools(std::vector<qs::LMTool>{weather_tool()});
  EXPECT_FALSE(with_schema._builtin_config["toolConfig"].contains("toolChoice"));

  BedrockLMInvokerOptions empty;
  empty.model_name = "m";
  empty.response_schema = Json::object();
  EXPECT_EQ(BedrockLMInvoker(empty)._builtin_config, Json::object());

  BedrockLMInvokerOptions both = s;
  both.tools = std::vector<qs::LMTool>{weather_tool()};
  EXPECT_EQ(qorv_testing::error_of([&] { BedrockLMInvoker bad(both); }),
            "The `response_schema` parameter is not compatible with `tools`.");
  BedrockLMInvokerOptions native;
  native.model_name = "m";
  native.tools = std::vector<qs::LMTool>{std::string("web_search")};
  EXPECT_EQ(qorv_testing::error_of([&] { BedrockLMInvoker bad(native); }),
            "Unsupported native tool type: 'web_search'.");
}

// ---- conversations over the wire ----

const std::vector<std::string>& conversations() {
  static const std::vector<std::string> names = {"text", "tool_use", "reasoning", "cache_usage",
                                                 "attachments"};
  return names;
}

TEST_F(BedrockInvoker, StandardAndStreamedFormsOfEachConversationGiveTheSameOutput) {
  for (const std::string& name : conversations()) {
    SCOPED_TRACE(name);
    const std::string bytes = events_of(name);
    ScriptedHttpServer server(
        {converse_call(
             ScriptedResponse::json(200, qorv_testing::read_fixture("bedrock/" + name + ".json")),
             false, name),
         converse_call(event_stream(bytes), true, name)},
        {.tls = true});
    auto invoker = invoker_for(server, name);
    const qs::LMOutput whole = standard(invoker, name);
    EXPECT_FALSE(whole.outputs.empty());
    ASSERT_TRUE(whole.token_usage.has_value());
    Recorder recorder;
    expect_same_output(whole, streamed(invoker, name, recorder));
    server.verify();

    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(seed);
      ScriptedHttpServer again(
          {converse_call(event_stream(bytes, qorv_testing::random_cuts(bytes.size(), seed, 30)),
                         true, name)},
          {.tls = true});
      Recorder cut_recorder;
      expect_same_output(whole, streamed(invoker_for(again, name), name, cut_recorder));
      again.verify();
      EXPECT_EQ(qorv_testing::event_values(cut_recorder), qorv_testing::event_values(recorder));
    }
  }
}

TEST_F(BedrockInvoker, ConversationsMapAsRecorded) {
  ScriptedHttpServer server({
      converse_call(
          ScriptedResponse::json(200, qorv_testing::read_fixture("bedrock/tool_use.json")), false,
          "tool_use"),
      converse_call(
          ScriptedResponse::json(200, qorv_testing::read_fixture("bedrock/cache_usage.json")),
          false, "cache_usage"),
  });
  const qs::LMOutput tool = standard(invoker_for(server, "tool_use"), "tool_use");
  EXPECT_EQ(tool.texts(), std::vector<std::string>{"Let me check."});
  ASSERT_EQ(tool.tool_calls().size(), 1u);
  EXPECT_EQ(tool.tool_calls()[0].name, "get_weather");
  EXPECT_EQ(tool.tool_calls()[0].args, Json::parse(R"({"city":"Oslo","unit":"celsius"})"));
  EXPECT_EQ(tool.finish_details, Json::parse(R"({"stopReason":"tool_use"})"));

  const qs::LMOutput cached = standard(invoker_for(server, "cache_usage"), "cache_usage");
  ASSERT_TRUE(cached.token_usage.has_value());
  EXPECT_EQ(*cached.token_usage, qs::TokenUsage::from_token_details(150, 20, 40, 10));
  server.verify();
}

// Each call makes its own client, as the service's calls do; the connection outlives it, so
// the calls of one event loop share one.
TEST_F(BedrockInvoker, CallsOnOneLoopShareOneConnection) {
  const std::string answer = qorv_testing::read_fixture("bedrock/text.json");
  ScriptedHttpServer server({converse_call(ScriptedResponse::json(200, answer), false),
                             converse_call(event_stream(events_of("text")), true),
                             converse_call(ScriptedResponse::json(200, answer), false)},
                            {.tls = true});
  auto invoker = invoker_for(server, "text");
  Recorder recorder;
  InvokeOptions streamed_options;
  streamed_options.event_emitter = recorder.emitter();
  qorv_testing::run_loop(
      [](std::shared_ptr<BedrockLMInvoker> inv, InvokeOptions stream_options) -> Task<void> {
        const InvokeOptions plain;
        co_await call(inv, input_for("text"), plain);
        co_await call(inv, input_for("text"), std::move(stream_options));
        co_await call(inv, input_for("text"), plain);
      }(invoker, std::move(streamed_options)));
  server.verify();
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(BedrockInvoker, StreamedTextReachesTheCallerAsStartContentEnd) {
  ScriptedHttpServer server({converse_call(event_stream(events_of("text")), true)});
  Recorder recorder;
  const qs::LMOutput out = streamed(invoker_for(server, "text"), "text", recorder);
  const auto& events = *recorder.events;
  ASSERT_EQ(events.size(), 6u);  // start, four fragments, end
  EXPECT_EQ(events.front().value, Json(""));
  std::string joined;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].id, events[0].id);
    joined += events[i].value.get<std::string>();
  }
  EXPECT_EQ(events.back().id, events[0].id);
  EXPECT_EQ(joined, "It is 12°C and cloudy in Oslo.");
  EXPECT_EQ(out.texts(), std::vector<std::string>{joined});
  server.verify();
}

// ---- faults ----

template <class E>
void expect_error(const std::exception_ptr& error, const std::string& text) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    EXPECT_NE(e.verbose().find(text), std::string::npos) << e.verbose();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
}

Task<qs::LMOutput> streamed_call(std::shared_ptr<BedrockLMInvoker> invoker) {
  InvokeOptions options;
  options.event_emitter = Recorder().emitter();
  qs::LMOutput out = co_await invoker->invoke(std::string(PROMPT), std::move(options));
  co_return out;
}

// A throttle inside a 200 stream carries the 429 of its error shape: a rate limit. Before the
// caller saw anything it is retried; after a delta it is not (a new attempt would repeat it).
TEST_F(BedrockInvoker, ThrottlingMidStreamIsARateLimit) {
  const std::string throttle = wire::exception_message(
      "throttlingException", R"({"message":"Too many tokens, please wait."})");
  const std::string start =
      events_of(std::vector<std::string>{R"({"messageStart":{"role":"assistant"}})"});
  const std::string delta =
      events_of(std::vector<std::string>{R"({"contentBlockDelta":{"delta":{"text":"It"}}})"});
  ScriptedHttpServer server({
      converse_call(event_stream(start + delta + throttle), true),
      converse_call(event_stream(start + throttle), true),
      converse_call(event_stream(events_of("text")), true),
  });
  std::exception_ptr error =
      qorv_testing::run_loop_error(streamed_call(invoker_for(server, "text", 1)));
  expect_error<exceptions::ProviderRateLimitError>(error, "Too many tokens");
  EXPECT_EQ(server.received().size(), 1u);
  const qs::LMOutput out = qorv_testing::run_loop(streamed_call(invoker_for(server, "text", 1)));
  EXPECT_EQ(out.texts(), std::vector<std::string>{"It is 12°C and cloudy in Oslo."});
  EXPECT_EQ(server.received().size(), 3u);
  server.verify();
}

template <class E>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST_F(BedrockInvoker, StatusErrorsAreTranslated) {
  struct Case {
    int status;
    const char* code;
    std::function<bool(const std::exception_ptr&)> is;
  };
  const std::vector<Case> cases = {
      {429, "ThrottlingException", &holds<exceptions::ProviderRateLimitError>},
      {424, "ModelErrorException", &holds<exceptions::ProviderInternalError>},
      {403, "AccessDeniedException", &holds<exceptions::ProviderAuthError>},
      {400, "ValidationException", &holds<exceptions::ProviderInvalidArgsError>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedHttpServer server({converse_call(
        ScriptedResponse::json(c.status, R"({"message":"no"})",
                               {{"x-amzn-ErrorType", std::string(c.code) + ":http://internal/"}}),
        false)});
    std::exception_ptr error =
        qorv_testing::run_loop_error(call(invoker_for(server, "text"), std::string(PROMPT), {}));
    EXPECT_TRUE(c.is(error));
    server.verify();
  }
}

TEST_F(BedrockInvoker, BrokenOrCutStreamsNeverLookLikeAnAnswer) {
  const std::vector<std::string> lines = qorv_testing::fixture_chunks("bedrock/text.chunks.txt");
  ASSERT_GE(lines.size(), 3u);
  const std::string blocks = events_of(std::vector<std::string>(lines.begin(), lines.end() - 2));
  const std::string stop = events_of(std::vector<std::string>{lines[lines.size() - 2]});
  const std::string metadata = events_of(std::vector<std::string>{lines.back()});
  std::string bad_crc = blocks;
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 0x01);  // the block stop's checksum
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> broken = {
      {"bad checksum", bad_crc + stop + metadata},
      {"cut between messages before messageStop", blocks},
      {"cut inside messageStop", blocks + stop.substr(0, stop.size() / 2)},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({converse_call(event_stream(c.bytes), true)});
    std::exception_ptr error =
        qorv_testing::run_loop_error(streamed_call(invoker_for(server, "text")));
    ASSERT_TRUE(error != nullptr);
    expect_error<exceptions::BaseInvokerError>(error, "EndpointConnectionError");
    server.verify();
  }
  // After messageStop the answer is whole: a missing or cut metadata event leaves out usage.
  for (const std::string& bytes : {blocks + stop, blocks + stop + metadata.substr(0, 20)}) {
    ScriptedHttpServer server({converse_call(event_stream(bytes), true)});
    const qs::LMOutput out = qorv_testing::run_loop(streamed_call(invoker_for(server, "text")));
    EXPECT_EQ(out.texts().size(), 1u);
    EXPECT_FALSE(out.token_usage.has_value());
    EXPECT_EQ(out.finish_details, Json::parse(R"({"stopReason":"end_turn"})"));
    server.verify();
  }
}

// A tool use whose id or name is no text, or that lacks one or its input, is not the API's
// shape: the invalid-response error the other malformed answers give, with the client's
// parser error as its cause, sent once.
TEST_F(BedrockInvoker, AToolUseWithoutItsIdNameOrInputIsAnInvalidResponse) {
  const Json recorded = Json::parse(qorv_testing::read_fixture("bedrock/tool_use.json"));
  ASSERT_TRUE(recorded["output"]["message"]["content"][1].contains("toolUse"));
  struct Case {
    const char* field;
    std::optional<Json> value;  // none: the field left out
  };
  const std::vector<Case> cases = {{"toolUseId", 42},
                                   {"toolUseId", nullptr},
                                   {"toolUseId", Json{{"id", "t1"}}},
                                   {"toolUseId", true},
                                   {"toolUseId", std::nullopt},
                                   {"name", 7},
                                   {"name", std::nullopt},
                                   {"input", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + (c.value ? c.value->dump() : "left out"));
    Json answer = recorded;
    Json& tool_use = answer["output"]["message"]["content"][1]["toolUse"];
    if (c.value) {
      tool_use[c.field] = *c.value;
    } else {
      tool_use.erase(c.field);
    }
    const auto response = [&answer] { return ScriptedResponse::json(200, answer.dump()); };
    ScriptedHttpServer server({converse_call(response(), false, "tool_use"),
                               converse_call(response(), false, "tool_use")});
    std::exception_ptr error = qorv_testing::run_loop_error(
        call(invoker_for(server, "tool_use", 1), input_for("tool_use"), {}));
    const exceptions::BaseInvokerError& e = qorv_testing::invoker_error(error);
    EXPECT_EQ(e.class_code(), "QORV-INF-RUNTIME");
    EXPECT_EQ(e.debug_info().value("status_code", 0), 200);
    std::string cause;
    try {
      if (e.error()) std::rethrow_exception(e.error());
    } catch (const qorv_clients::ProviderError& raw) {
      cause = raw.type_name();
    } catch (const std::exception& other) {
      cause = other.what();
    }
    EXPECT_EQ(cause, "botocore.parsers.ResponseParserError");
    EXPECT_EQ(server.received().size(), 1u);
  }
}

TEST_F(BedrockInvoker, NoCredentialsAnywhereFailsAtTheCallNotAtConstruction) {
  ScriptedHttpServer server({});
  BedrockLMInvokerOptions o = options_for(server);
  o.access_key_id.reset();
  o.secret_access_key.reset();
  BedrockLMInvoker invoker(std::move(o));
  std::exception_ptr error = qorv_testing::run_loop_error(invoker.invoke(std::string("Hi")));
  expect_error<exceptions::ProviderAuthError>(error, "Unable to locate credentials");
  server.verify();
}

TEST_F(BedrockInvoker, BedrockApiKeyIsSentAsABearerToken) {
  ScopedEnv bearer("AWS_BEARER_TOKEN_BEDROCK", "ABSKbedrockkey");
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = std::string(MODEL_PATH) + "/converse",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("authorization"), "Bearer ABSKbedrockkey");
            },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("bedrock/text.json"))}},
      {.tls = true});
  const qs::LMOutput out = standard(invoker_for(server, "text"), "text");
  EXPECT_EQ(out.texts().size(), 1u);
  server.verify();
}

// The keys and session token of `model_kwargs` are sent (signed) but never shown:
// client_kwargs() holds fingerprints in their place. User information in the endpoint is
// refused at construction, without repeating it.
TEST_F(BedrockInvoker, ClientKwargsShowNoKeyAndTheEndpointCarriesNoUserInformation) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = std::string(MODEL_PATH) + "/converse",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("x-amz-security-token"), "tok-hidden-session");
              EXPECT_NE(r.headers.get("authorization").value_or("").find("AKIDKWARGS"),
                        std::string::npos);
            },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("bedrock/text.json"))}},
      {.tls = true});
  BedrockLMInvokerOptions o = options_for(server);
  o.access_key_id.reset();
  o.secret_access_key.reset();
  o.model_kwargs = Json{{"endpoint_url", server.url("")},
                        {"aws_access_key_id", "AKIDKWARGS"},
                        {"aws_secret_access_key", "secret-hidden-key"},
                        {"aws_session_token", "tok-hidden-session"}};
  auto invoker = std::make_shared<BedrockLMInvoker>(std::move(o));
  const std::string shown = invoker->client_kwargs().dump();
  for (const char* secret : {"AKIDKWARGS", "secret-hidden-key", "tok-hidden-session"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  EXPECT_NE(shown.find("sha256:"), std::string::npos) << shown;
  const qs::LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("Hi")));
  EXPECT_EQ(out.texts().size(), 1u);
  server.verify();

  BedrockLMInvokerOptions with_user = options_for(server);
  with_user.model_kwargs = Json{{"endpoint_url", "https://u:PASS-hidden@127.0.0.1:1"}};
  const std::string message = qorv_testing::error_of<qorv_core::ValueError>(
      [&] { BedrockLMInvoker refused(std::move(with_user)); });
  EXPECT_NE(message.find("`endpoint_url`"), std::string::npos) << message;
  EXPECT_EQ(message.find("PASS-hidden"), std::string::npos) << message;
}

TEST_F(BedrockInvoker, UnsupportedAttachmentsAreRefusedBeforeAnyCall) {
  ScriptedHttpServer server({});
  auto invoker = invoker_for(server, "text");
  auto audio = std::make_shared<const qs::attachment::Attachment>(std::string("RIFF"), "a.wav",
                                                                  "audio/wav", "wav");
  qs::LMInput with_audio = std::vector<qs::Message>{qs::Message::user({std::string("Hi"), audio})};
  std::exception_ptr error = qorv_testing::run_loop_error(invoker->invoke(std::move(with_audio)));
  EXPECT_TRUE(error != nullptr);
  auto tiff = std::make_shared<const qs::attachment::Attachment>(std::string("II*"), "a.tiff",
                                                                 "image/tiff", "tiff");
  qs::LMInput with_tiff = std::vector<qs::Message>{qs::Message::user({std::string("Hi"), tiff})};
  error = qorv_testing::run_loop_error(invoker->invoke(std::move(with_tiff)));
  expect_error<exceptions::BaseInvokerError>(error, "'tiff'");
  server.verify();
}

}  // namespace bedrock_lm_invoker_test
