/*
 * Runs the OpenRouter invoker against a scripted TLS server and also inspects the configuration it
 * builds without any network. The wire tests point the invoker at the server through shared
 * options, run it to completion on a loop, and compare the captured request body and the mapped
 * output with the expected JSON. A plain and a streamed call over matching fixtures must give the
 * same output apart from the duration. The remaining tests cover how provider preferences and
 * tools are turned into request fields, which tools are refused, and how an error body surfaces as
 * an invoker error.
 */
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openrouter_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OpenRouterLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::NativeTool;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The server must already be running, since its URL goes into the options. The client config is
// the one that accepts the test server's certificate.
OpenRouterLMInvoker::Options options_for(const ScriptedHttpServer& server) {
  OpenRouterLMInvoker::Options o;
  o.model_name = "openai/gpt-4o-mini";
  o.api_key = qorv_core::Secret("sk-or");
  o.base_url = server.url("/api/v1");
  o.client_config = qorv_testing::trusting_client_config();
  return o;
}

LMOutput invoke(OpenRouterLMInvoker& invoker, InvokeOptions options = {}) {
  return qorv_testing::run_loop(
      invoker.invoke(std::string("Capital of Norway?"), std::move(options)));
}

// The duration is measured per call and would differ between two runs, so it is dropped before
// outputs are compared.
Json comparable(const LMOutput& out) {
  Json j = Json(out);
  j.erase("duration");
  return j;
}

// Annotations become citations after every other item, in both forms; the serving provider
// and the bring-your-own-key flag reach the metadata.
TEST(OpenRouterInvoker, CitationsProviderAndByokInBothForms) {
  // Filled in by the first exchange's check alone, so the body assertions below concern the plain
  // request. It is declared before the server because the check holds a reference to it.
  Json body;
  // OpenRouter keeps the connection alive with comment lines before the first chunk.
  const std::string sse =
      ": OPENROUTER PROCESSING\n\n" + qorv_testing::chunks_sse("openrouter/citations.chunks.txt");
  // Exchanges are answered in script order: the plain call gets the JSON document, the streamed
  // one gets the event stream. The stream is cut at arbitrary places, so the parser must cope with
  // lines and events split between reads.
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/api/v1/chat/completions",
        .check = [&](const ReceivedRequest& r) { body = Json::parse(r.body); },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("openrouter/citations.json"))},
       {.response = ScriptedResponse::sse(sse, qorv_testing::random_cuts(sse.size(), 5, 30))}},
      {.tls = true});
  auto o = options_for(server);
  o.provider = Json::array({"openai", "together"});
  o.tools = std::vector<qorv_inference::schema::LMTool>{NativeTool::web_search()};
  OpenRouterLMInvoker invoker(std::move(o));
  LMOutput standard = invoke(invoker);
  qorv_testing::EventRecorder recorder;
  InvokeOptions streamed;
  // Setting an emitter is what makes the second call a streamed one; the input and the invoker
  // stay the same.
  streamed.event_emitter = recorder.emitter();
  LMOutput stream = invoke(invoker, std::move(streamed));

  EXPECT_EQ(body["provider"], Json::parse(R"({"order": ["openai", "together"]})"));
  EXPECT_EQ(body["tools"], Json::parse(R"([{"type": "openrouter:web_search"}])"));
  // The extra body is merged into the top level of the request, which is why `provider` is found
  // there and no `extra_body` key may be left on the wire.
  EXPECT_FALSE(body.contains("extra_body"));
  ASSERT_EQ(standard.outputs.size(), 2u);
  EXPECT_EQ(standard.outputs[0].type, "text");
  EXPECT_EQ(standard.outputs[1].type, "citation");
  auto citation = standard.citations().at(0);
  EXPECT_EQ(citation.content, "url_citation");
  EXPECT_EQ(citation.metadata["url_citation"]["url"], "https://example.com/oslo");
  EXPECT_EQ(standard.metadata["provider"], "OpenAI");
  EXPECT_EQ(standard.metadata["is_byok"], false);
  // This one comparison covers text, citation order and metadata of the streamed form, since the
  // plain output has just been checked piece by piece.
  EXPECT_EQ(comparable(stream), comparable(standard));
}

TEST(OpenRouterInvoker, RoutingPreferencesAndNativeTools) {
  // A string becomes an order of one and an array becomes the order as it stands, even when empty.
  // A filled object is passed through unchanged, while an empty object adds nothing, just like no
  // preference at all.
  struct Case {
    std::optional<Json> provider;
    const char* expected;  // the built-in "extra_body", or null
  } cases[] = {
      {Json("openai"), R"({"provider": {"order": ["openai"]}})"},
      {Json::array(), R"({"provider": {"order": []}})"},
      {Json{{"allow_fallbacks", false}, {"data_collection", "deny"}},
       R"({"provider": {"allow_fallbacks": false, "data_collection": "deny"}})"},
      {Json::object(), "null"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    OpenRouterLMInvoker::Options o;
    o.model_name = "m";
    o.api_key = qorv_core::Secret("k");
    o.provider = c.provider;
    OpenRouterLMInvoker invoker(std::move(o));
    Json expected = Json::parse(c.expected);
    if (expected.is_null()) {
      EXPECT_FALSE(invoker._builtin_config.contains("extra_body"));
    } else {
      EXPECT_EQ(invoker._builtin_config["extra_body"], expected);
    }
    // Replacing the tools rebuilds part of the built-in configuration. The routing preference must
    // survive that, and an empty tool list must leave no `tools` key behind.
    invoker.set_tools(std::vector<qorv_inference::schema::LMTool>{});
    EXPECT_EQ(invoker._builtin_config.contains("extra_body"), !expected.is_null());
    EXPECT_FALSE(invoker._builtin_config.contains("tools"));
  }
  OpenRouterLMInvoker::Options o;
  o.model_name = "m";
  o.api_key = qorv_core::Secret("k");
  // A function tool and a native one are mixed to show that each gets its own wire form and that
  // the given order is kept. Options of the native tool move under `parameters`, a key that is
  // absent when there are none.
  o.tools = std::vector<qorv_inference::schema::LMTool>{
      qorv_core::Tool::from_function("f", "d", Json{{"type", "object"}},
                                     [](const Json&) { return Json(1); }),
      NativeTool::web_search(Json{{"max_results", 3}})};
  OpenRouterLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoker._builtin_config["tools"][0]["type"], "function");
  EXPECT_EQ(invoker._builtin_config["tools"][1],
            Json::parse(R"({"type": "openrouter:web_search", "parameters": {"max_results": 3}})"));

  OpenRouterLMInvoker::Options bad;
  bad.model_name = "m";
  bad.api_key = qorv_core::Secret("k");
  // The code interpreter has no OpenRouter form, so it is refused when the invoker is constructed,
  // not on the first call.
  bad.tools = std::vector<qorv_inference::schema::LMTool>{NativeTool::code_interpreter()};
  EXPECT_THROW(OpenRouterLMInvoker{std::move(bad)}, qorv_core::ValueError);
}

// OpenRouter's error bodies go through its own extraction strategy.
TEST(OpenRouterInvoker, ProviderErrorsAreTranslated) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            402, R"({"error": {"code": 402, "message": "Insufficient credits"}})")}},
      {.tls = true});
  OpenRouterLMInvoker invoker(options_for(server));
  auto e = qorv_testing::run_loop_error(invoker.invoke(std::string("x")));
  // Only the common base type is required, so the test holds whichever specific error status 402
  // is mapped to.
  EXPECT_THROW(std::rethrow_exception(e), qorv_inference::exceptions::BaseInvokerError);
}

}  // namespace
}  // namespace openrouter_lm_invoker_test
