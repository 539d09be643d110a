// A 200 answer that is not the API's shape, in every decision family, through the real
// invokers against a loopback server: the invalid-response error, sent once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/invoker_error.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace dm_invoker_faults_test {
namespace {

using qorv_core::Json;
using qorv_inference::dm_invoker::BaseDMInvoker;
using qorv_inference::exceptions::BaseInvokerError;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::OrderedMap;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace dm = qorv_inference::dm_invoker;

// Callers pass 2, so a failed attempt could be repeated; with no retries allowed, a count of one
// request would prove nothing about the refusal being final.
Json retry_config(std::int64_t retries) {
  return Json{{"max_retries", retries}, {"timeout", 10.0}};
}

// One row per provider, so the test body holds no provider-specific code. `name` only labels the
// failure trace.
struct Family {
  const char* name;
  // The server is an argument because each scripted body gets a fresh server, whose URL exists
  // only once it has been started.
  std::function<std::shared_ptr<BaseDMInvoker>(const ScriptedHttpServer&, std::int64_t retries)>
      make;
  // An object without the member the API always sends.
  std::string shapeless;
};

// The table is built on the first call and lives until the program ends, so the references handed
// out by the loop stay valid.
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"openai",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         dm::OpenAIDMInvoker::Options o;
         o.model_name = "decider-1";
         o.api_key = qorv_core::Secret("sk-dm");
         // The base URL sends the real invoker to the loopback server. Its path prefix differs by
         // family: "/v1" here, "/api" for OpenRouter and none for the other two.
         o.model_kwargs = Json{{"base_url", server.url("/v1")}};
         // The test starts its server with TLS on, so each family needs the harness's trusting
         // client configuration; a failed handshake would end the call before any body was read.
         o.client_config = qorv_testing::trusting_client_config();
         o.retry_config = retry_config(retries);
         return std::make_shared<dm::OpenAIDMInvoker>(std::move(o));
       },
       R"({"id": "d", "object": "decision"})"},
      {"perplexity",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         dm::PerplexityDMInvoker::Options o;
         o.model_name = "pplx-decider-v1-27b";
         o.api_key = qorv_core::Secret("px-key");
         o.model_kwargs = Json{{"base_url", server.url("")}};
         o.client_config = qorv_testing::trusting_client_config();
         o.retry_config = retry_config(retries);
         return std::make_shared<dm::PerplexityDMInvoker>(std::move(o));
       },
       R"({"id": "d"})"},
      {"openrouter",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         dm::OpenRouterDMInvoker::Options o;
         o.model_name = "typesafe/jev-1.13";
         o.api_key = qorv_core::Secret("or-key");
         o.model_kwargs = Json{{"base_url", server.url("/api")}};
         o.client_config = qorv_testing::trusting_client_config();
         o.retry_config = retry_config(retries);
         return std::make_shared<dm::OpenRouterDMInvoker>(std::move(o));
       },
       R"({"id": "d"})"},
      {"typesafe",
       [](const ScriptedHttpServer& server, std::int64_t retries) {
         dm::TypeSafeDMInvoker::Options o;
         o.model_name = "jev-latest";
         o.api_key = qorv_core::Secret("ts-key");
         o.model_kwargs = Json{{"base_url", server.url("")}};
         o.client_config = qorv_testing::trusting_client_config();
         o.retry_config = retry_config(retries);
         return std::make_shared<dm::TypeSafeDMInvoker>(std::move(o));
       },
       R"({"id": "d"})"},
  };
  return all;
}

using qorv_testing::invoker_error;

// The same request gets the same answer: a 200 that is not the API's shape is refused at once,
// with the body's beginning in the debug information.
TEST(DMInvokerFaults, AMalformedAnswerIsAnInvalidResponseSentOnce) {
  // One valid question, so that the failure can only come from the answer and not from the check
  // on the questions.
  const OrderedMap<DMQuestion> questions = {{"urgent", DMQuestion::noul("Urgent?")}};
  // The page is 25 + 400 + 14 = 439 characters long, well past the 256 that the debug information
  // keeps, so the cut is exercised.
  const std::string page = "<html><body>Gateway login" + std::string(400, 'x') + "</body></html>";
  for (const Family& family : families()) {
    // The bodies fail at different depths: no text, JSON that is not an object, an object with
    // nothing in it, text that is not JSON, and an object lacking just the family's own member.
    const std::vector<std::string> bodies = {"",   "null", "[1, 2]",        "\"text\"",
                                             "{}", page,   family.shapeless};
    for (const std::string& body : bodies) {
      // The cut to 40 characters keeps the HTML page from flooding the trace.
      SCOPED_TRACE(std::string(family.name) + ": " + body.substr(0, 40));
      auto response = [&] {
        return body == page ? ScriptedResponse::text(200, body, "text/html")
                            : ScriptedResponse::json(200, body);
      };
      // Two retries make three attempts at most, and each would find an answer waiting. A wrong
      // retry therefore shows up as a request count of 2 or 3 and not as a server that ran out of
      // script.
      ScriptedHttpServer server(
          {{.response = response()}, {.response = response()}, {.response = response()}},
          {.tls = true});
      // The invoker is a temporary that lives to the end of this full expression, which is long
      // enough because the call is run to its failure inside it.
      const BaseInvokerError& e = invoker_error(qorv_testing::run_loop_error(
          family.make(server, 2)->invoke(DMContent("Checkout fails"), questions)));
      EXPECT_EQ(e.class_name(), "InvokerRuntimeError");
      // The defaults 0 and "?" turn a missing key into a readable mismatch.
      EXPECT_EQ(e.debug_info().value("status_code", 0), 200) << e.debug_info().dump();
      const std::string shown = e.debug_info().value("body", "?");
      if (body == page) {
        // The expected text is the page's 25 opening characters, 231 of the x's and then the dots.
        EXPECT_EQ(shown, page.substr(0, 256) + "...");
      } else if (!body.empty()) {
        // The comparison is with the parsed body's dump, not the raw text, so spacing in the
        // scripted body has no bearing. The empty body is left out because it cannot be parsed.
        EXPECT_EQ(shown, Json::parse(body).dump());
      }
      EXPECT_EQ(server.received().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace dm_invoker_faults_test
