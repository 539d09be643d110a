// The invoker-level settings (system message, function tools, thinking budget, response schema)
// give the request body the provider's own client sends for the same logical call
// (tests/fixtures/google/client_requests.golden.json, written by
// tests/tools/gen_google_genai_client_golden.mjs).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace google_invoker_golden_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::GoogleLMInvoker;
using qorv_inference::lm_invoker::GoogleLMInvokerOptions;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace qs = qorv_inference::schema;

// Serves twice, as the parameters of the tool in one case and as the response schema in another,
// so a change here must match two recorded bodies.
Json weather_schema() {
  return Json::parse(
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
}

// Objects compared without their field order; the empty generationConfig the other client
// writes is left out, as this client does.
nlohmann::json comparable(const Json& body) {
  // Dumping and parsing again turns the body into plain nlohmann::json, whose objects keep their
  // keys sorted, so == no longer sees field order. The order inside arrays still counts.
  nlohmann::json out = nlohmann::json::parse(body.dump());
  // Just an empty object goes; a generationConfig holding even one field, such as temperature 0.2,
  // stays and is compared.
  if (out.contains("generationConfig") && out["generationConfig"].empty())
    out.erase("generationConfig");
  return out;
}

TEST(GoogleInvokerGolden, InvokerSettingsGiveTheBodyTheProvidersOwnClientSends) {
  struct Case {
    const char* name;
    std::function<void(GoogleLMInvokerOptions&)> configure;
    bool system_message;
  };
  const std::vector<Case> cases = {
      {"system_instruction",
       [](GoogleLMInvokerOptions& o) {
         o.default_hyperparameters = Json{{"temperature", 0.2}, {"max_output_tokens", 256}};
       },
       true},
      {"function_declarations",
       [](GoogleLMInvokerOptions& o) {
         o.tools = std::vector<qs::LMTool>{qorv_core::Tool::from_function(
             "get_weather", "The weather of a city.", weather_schema(),
             [](const Json&) -> Json { return "sunny"; })};
         // The braces around the lone function name make it a JSON array of one string, not a bare
         // string.
         o.default_hyperparameters = Json{
             {"tool_config",
              {{"function_calling_config",
                {{"mode", "ANY"}, {"allowed_function_names", {"get_weather"}}}}}}};
       },
       false},
      {"thinking_budget",
       [](GoogleLMInvokerOptions& o) {
         o.thinking = qs::ThinkingConfig{.enabled = true, .kwargs = {{"thinking_budget", 1024}}};
       },
       false},
      {"response_schema",
       [](GoogleLMInvokerOptions& o) { o.response_schema = qs::ResponseSchema(weather_schema()); },
       false},
  };
  const Json golden = qorv_testing::fixture_json("google/client_requests.golden.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is the lookup key, so it must match an entry of the golden file; at throws for
    // a missing one. The first recorded request of the entry is the one compared.
    const Json expected = golden.at(std::string("gemini/") + c.name).at(0).at("body").at("json");
    Json answer = qorv_testing::fixture_json("google/text.json");
    // A structured answer is read as JSON.
    if (std::string_view(c.name) == "response_schema")
      answer["candidates"][0]["content"]["parts"][0]["text"] = R"({"city":"Oslo"})";
    // Declared before the server because the check lambda writes to it by reference; this order
    // lets it outlive the server.
    Json sent;
    ScriptedHttpServer server(
        {{.method = "POST",
          .target = "/v1beta/models/gemini-2.5-flash:generateContent",
          .check = [&sent](const qorv_testing::ReceivedRequest& r) { sent = Json::parse(r.body); },
          .response = ScriptedResponse::json(200, answer.dump())}});
    GoogleLMInvokerOptions o;
    o.model_name = "gemini-2.5-flash";
    o.api_key = qorv_core::Secret("golden-key");
    o.model_kwargs = Json{{"base_url", server.url("")}};
    o.http_client = qorv_testing::trusting_client_config()->http_client();
    // A single reply is scripted, so a failed request must not be tried again.
    o.retry_config = Json{{"max_retries", 0}, {"timeout", 10.0}};
    // Runs after the shared options are set, so a case could override them, and before they are
    // moved into the invoker.
    c.configure(o);
    auto invoker = std::make_shared<GoogleLMInvoker>(std::move(o));
    std::vector<qs::Message> input;
    if (c.system_message) input.push_back(qs::Message::system({std::string("Be brief.")}));
    input.push_back(qs::Message::user({std::string("Hello")}));
    // The closure is a temporary that lives to the end of this full expression. run_loop finishes
    // the coroutine within it, so the captured references stay valid.
    qs::LMOutput out = qorv_testing::run_loop([&]() -> Task<qs::LMOutput> {
      qs::LMInput messages = input;
      qs::LMOutput result = co_await invoker->invoke(std::move(messages));
      co_return result;
    }());
    EXPECT_EQ(out.outputs.size(), 1u);
    EXPECT_EQ(comparable(sent), comparable(expected));
    server.verify();
  }
}

}  // namespace google_invoker_golden_test
