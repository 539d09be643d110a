#include "qorv_clients/google_genai/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "qorv_core/exceptions.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"

namespace google_genai_client_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::google_genai::Client;
using qorv_clients::google_genai::ClientOptions;
using qorv_clients::google_genai::generate_content_request;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr const char* KEY = "AIza-test-0123456789";

ClientOptions gemini(const ScriptedHttpServer& server) {
  return {.api_key = qorv_core::Secret(KEY), .base_url = server.url(""), .timeout = 5s};
}

// Hands out numbered tokens and counts how often it was asked.
class CountingSource final : public qorv_clients::TokenSource {
 public:
  explicit CountingSource(std::atomic<int>& count) : count_(count) {}
  Task<qorv_clients::AccessToken> fetch() override {
    int n = ++count_;
    co_return qorv_clients::AccessToken{.token = qorv_core::Secret("ya29.t" + std::to_string(n))};
  }

 private:
  std::atomic<int>& count_;
};

Json contents() {
  return Json::parse(R"([{"role":"user","parts":[{"text":"Hi"}]}])");
}

TEST(GoogleGenaiRequest, PlacesEachSettingWhereTheWireTakesItAndKeepsSchemasAsWritten) {
  Json config = Json::parse(R"({
    "system_instruction": "Be brief.",
    "tools": [{"function_declarations": [{"name": "get_weather", "description": "d",
               "parameters_json_schema": {"type": "object",
                 "properties": {"city_name": {"type": "string"}}, "$defs": {"a_b": {}}}}],
               "google_search": {}}],
    "tool_config": {"function_calling_config": {"mode": "ANY",
                    "allowed_function_names": ["get_weather"]}},
    "safety_settings": [{"category": "HARM_CATEGORY_HARASSMENT", "threshold": "BLOCK_NONE"}],
    "temperature": 0.5,
    "max_output_tokens": 100,
    "thinking_config": {"include_thoughts": true, "thinking_level": "low"},
    "response_mime_type": "application/json",
    "response_schema": {"type": "object", "properties": {"snake_case": {"type": "string"}}},
    "automatic_function_calling": {"disable": true},
    "http_options": {"timeout": 30000},
    "cached_content": "cachedContents/c1"
  })");
  Json body = generate_content_request(contents(), config);
  Json expected = Json::parse(R"({
    "contents": [{"role":"user","parts":[{"text":"Hi"}]}],
    "systemInstruction": {"role": "user", "parts": [{"text": "Be brief."}]},
    "tools": [{"functionDeclarations": [{"name": "get_weather", "description": "d",
               "parametersJsonSchema": {"type": "object",
                 "properties": {"city_name": {"type": "string"}}, "$defs": {"a_b": {}}}}],
               "googleSearch": {}}],
    "toolConfig": {"functionCallingConfig": {"mode": "ANY",
                   "allowedFunctionNames": ["get_weather"]}},
    "safetySettings": [{"category": "HARM_CATEGORY_HARASSMENT", "threshold": "BLOCK_NONE"}],
    "cachedContent": "cachedContents/c1",
    "generationConfig": {"temperature": 0.5, "maxOutputTokens": 100,
      "thinkingConfig": {"includeThoughts": true, "thinkingLevel": "low"},
      "responseMimeType": "application/json",
      "responseJsonSchema": {"type": "object", "properties": {"snake_case": {"type": "string"}}}}
  })");
  EXPECT_EQ(body, expected);
  EXPECT_THROW(generate_content_request(contents(), {{"temprature", 1}}), qorv_core::ValueError);
}

TEST(GoogleGenaiClient, GeminiCallsSendTheKeyHeaderOnTheirPathsAndReadTheErrorTable) {
  auto check_key = [](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("x-goog-api-key"), KEY);
    EXPECT_FALSE(r.headers.contains("Authorization"));
    EXPECT_EQ(r.target.find("key="), std::string::npos);
  };
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:generateContent",
        .check =
            [&](const ReceivedRequest& r) {
              check_key(r);
              EXPECT_EQ(Json::parse(r.body)["contents"], contents());
            },
        .response = ScriptedResponse::json(200, R"({"candidates":[]})")},
       {.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:countTokens",
        .check = check_key,
        .response = ScriptedResponse::json(200, R"({"totalTokens":3})")},
       {.method = "GET",
        .target = "/v1beta/models/a%2F..%2Fb",
        .check = check_key,
        .response = ScriptedResponse::json(200, R"({"inputTokenLimit":1048576})")},
       {.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:generateContent",
        .response = ScriptedResponse::json(
            429,
            R"({"error":{"code":429,"message":"Quota exceeded.","status":"RESOURCE_EXHAUSTED"}})")},
       {.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:generateContent",
        .response = ScriptedResponse::json(
            503, R"({"error":{"code":503,"message":"Overloaded.","status":"UNAVAILABLE"}})")}});
  ClientOptions options = gemini(server);
  Json answers = run([&]() -> Task<Json> {
    Client client(options);
    Json out = Json::array();
    Json body = {{"contents", contents()}};
    Json first = co_await client.generate_content("gemini-2.5-flash", body);
    Json count = co_await client.count_tokens("models/gemini-2.5-flash", body);
    Json model = co_await client.get_model("a/../b");
    out.push_back(first);
    out.push_back(count);
    out.push_back(model);
    co_return out;
  }());
  EXPECT_EQ(answers[1]["totalTokens"], 3);
  EXPECT_EQ(answers[2]["inputTokenLimit"], 1048576);
  struct Case {
    const char* type_name;
    int code;
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"google.genai.errors.ClientError", 429, "RESOURCE_EXHAUSTED", "Quota exceeded."},
      {"google.genai.errors.ServerError", 503, "UNAVAILABLE", "Overloaded."}};
  for (const Case& c : cases) {
    auto error = provider_error(failure_of(options, [](Client& client) -> Task<void> {
      Json body = {{"contents", contents()}};
      co_await client.generate_content("gemini-2.5-flash", body);
    }));
    EXPECT_EQ(error.type_name(), c.type_name);
    EXPECT_EQ(error.status_code, c.code);
    EXPECT_EQ(error.code, Json(c.code));
    EXPECT_EQ(error.status, Json(c.status));
    EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
  }
  server.verify();
}

TEST(GoogleGenaiClient, AStreamGivesOneResponsePerEventAndAnErrorEventRaisesAfterThem) {
  std::string transcript = ScriptedResponse::sse_transcript(
      {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}]})",
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"lo"}]}}]})",
       R"({"error":{"code":500,"message":"Internal error.","status":"INTERNAL"}})"});
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
            },
        .response = ScriptedResponse::sse(transcript, {7, 50, 51})}});
  std::vector<std::string> texts;
  std::exception_ptr e = failure_of(gemini(server), [&](Client& client) -> Task<void> {
    Json body = {{"contents", contents()}};
    auto stream = co_await client.generate_content_stream("gemini-2.5-flash", body);
    while (auto chunk = co_await stream.next()) {
      std::string text = (*chunk)["candidates"][0]["content"]["parts"][0]["text"];
      texts.push_back(text);
    }
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  auto error = provider_error(e);
  EXPECT_EQ(error.type_name(), "google.genai.errors.ServerError");
  EXPECT_EQ(error.status, Json("INTERNAL"));
  server.verify();
}

TEST(GoogleGenaiClient, VertexCallsCarryABearerTokenFetchedOnceOnTheProjectPaths) {
  auto bearer = [](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer ya29.t1");
    EXPECT_FALSE(r.headers.contains("x-goog-api-key"));
  };
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1beta1/projects/proj-1/locations/europe-west4/publishers/google/models/"
                  "gemini-2.5-flash:generateContent",
        .check = bearer,
        .response = ScriptedResponse::json(200, R"({"candidates":[]})")},
       {.method = "POST",
        .target = "/v1beta1/projects/other/locations/x/publishers/google/models/m:countTokens",
        .check = bearer,
        .response = ScriptedResponse::json(200, R"({"totalTokens":1})")},
       {.method = "GET",
        .target = "/v1beta1/publishers/google/models/gemini-2.5-flash",
        .check = bearer,
        .response = ScriptedResponse::json(200, R"({"inputTokenLimit":10})")}});
  std::atomic<int> fetches{0};
  ClientOptions options{.vertexai = true,
                        .credentials = std::make_shared<CountingSource>(fetches),
                        .project = "proj-1",
                        .location = "europe-west4",
                        .base_url = server.url(""),
                        .timeout = 5s};
  run([&]() -> Task<bool> {
    Client client(options);
    Json body = {{"contents", contents()}};
    co_await client.generate_content("gemini-2.5-flash", body);
    co_await client.count_tokens("projects/other/locations/x/publishers/google/models/m", body);
    co_await client.get_model("gemini-2.5-flash");
    co_return true;
  }());
  EXPECT_EQ(fetches.load(), 1);
  server.verify();

  using qorv_clients::google_genai::vertex_base_url;
  EXPECT_EQ(vertex_base_url("us-central1"), "https://us-central1-aiplatform.googleapis.com");
  EXPECT_EQ(vertex_base_url("global"), "https://aiplatform.googleapis.com");
  EXPECT_EQ(vertex_base_url("eu"), "https://aiplatform.eu.rep.googleapis.com");
  EXPECT_EQ(vertex_base_url("us"), "https://aiplatform.us.rep.googleapis.com");
  ClientOptions no_project{.vertexai = true, .credentials = options.credentials};
  EXPECT_THROW(Client{no_project}, qorv_core::ValueError);
}

}  // namespace google_genai_client_test
