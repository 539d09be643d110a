#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "qorv_inference/schema/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace sea_lion_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::SeaLionLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

TEST(SeaLionInvoker, CallsTheApiWithItsKeyAndAcceptsMediaByUrlOnly) {
  Json body;
  std::string auth;
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check =
            [&](const ReceivedRequest& r) {
              body = Json::parse(r.body);
              auth = r.headers.get("Authorization").value_or("");
            },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("sea_lion/text.json"))}},
      {.tls = true});
  ::setenv("SEA_LION_API_KEY", "sl-env", 1);
  SeaLionLMInvoker::Options o;
  o.model_name = "aisingapore/Gemma-SEA-LION-v4-27B-IT";
  o.api_key = qorv_core::Secret("");
  o.base_url = server.url("/v1");
  o.client_config = qorv_testing::trusting_client_config();
  SeaLionLMInvoker invoker(std::move(o));
  ::unsetenv("SEA_LION_API_KEY");
  EXPECT_EQ(invoker.model_id(), "sea-lion/aisingapore/Gemma-SEA-LION-v4-27B-IT");
  EXPECT_EQ(invoker._builtin_config, Json::object());

  Json url_fields = {
      {"url", "https://example.com/a.png"}, {"mime_type", "image/png"}, {"extension", "png"}};
  auto by_url = std::make_shared<qorv_inference::schema::attachment::URLAttachment>(url_fields);
  std::vector<Message> conversation{Message::user({std::string("Apa ini?"), by_url})};
  LMOutput out = qorv_testing::run_loop(invoker.invoke(conversation));
  EXPECT_EQ(out.text(), "Khabar baik, terima kasih!");
  EXPECT_EQ(auth, "Bearer sl-env");
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"], "https://example.com/a.png");
  EXPECT_EQ(out.token_usage, qorv_inference::schema::TokenUsage::from_token_details(14, 8));

  auto inline_image = std::make_shared<qorv_inference::schema::attachment::Attachment>(
      "\x89PNG", "a.png", "image/png", "png");
  std::vector<Message> with_bytes{Message::user({std::string("x"), inline_image})};
  EXPECT_THROW(qorv_testing::run_loop(invoker.invoke(with_bytes)), qorv_core::ValueError);
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(SeaLionInvoker, NeedsAKey) {
  ::unsetenv("SEA_LION_API_KEY");
  SeaLionLMInvoker::Options o;
  o.model_name = "m";
  try {
    SeaLionLMInvoker invoker(std::move(o));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "If `api_key` is not provided, the `SEA_LION_API_KEY` environment variable must be set.");
  }
}

}  // namespace
}  // namespace sea_lion_lm_invoker_test
