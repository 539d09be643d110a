#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/logging.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace snowflake_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::SnowflakeLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

TEST(SnowflakeInvoker, SendsThePatAsBearerToTheAccountUrl) {
  std::string auth;
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/api/v2/cortex/v1/chat/completions",
        .check =
            [&](const ReceivedRequest& r) { auth = r.headers.get("Authorization").value_or(""); },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("snowflake/text.json"))}},
      {.tls = true});
  qorv_core::LogCapture capture;
  SnowflakeLMInvoker::Options o;
  o.model_name = "claude-sonnet-4-5";
  o.base_url = server.url("/api/v2/cortex/v1");
  o.api_key = qorv_core::Secret("pat-secret-value");
  o.client_config = qorv_testing::trusting_client_config();
  SnowflakeLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoker.model_id(),
            "snowflake/" + server.url("/api/v2/cortex/v1") + ":claude-sonnet-4-5");
  LMOutput out = qorv_testing::run_loop(invoker.invoke(std::string("Hello")));
  EXPECT_EQ(out.text(), "Hello! How can I help you today?");
  EXPECT_EQ(auth, "Bearer pat-secret-value");
  EXPECT_FALSE(capture.contains("pat-secret-value"));
  EXPECT_EQ(invoker._get_otel_provider_name(), "snowflake");
  EXPECT_EQ(invoker._supported_attachments, std::set<qorv_inference::schema::AttachmentType>{
                                                qorv_inference::schema::AttachmentType::IMAGE});
}

// The base URL is also the model id's path: it must be https (http only on this machine)
// and must carry no credentials.
TEST(SnowflakeInvoker, BaseUrlMustBeSafe) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://myorg-acct.snowflakecomputing.com/api/v2/cortex/v1", true},
      {"http://127.0.0.1:8080/api/v2/cortex/v1", true},
      {"http://[::1]:8080/api/v2/cortex/v1", true},
      // A name that only looks like a loopback address is somebody else's host.
      {"http://127.attacker.example/api/v2/cortex/v1", false},
      {"HTTP://myorg-acct.snowflakecomputing.com/api/v2/cortex/v1", false},
      {"http://myorg-acct.snowflakecomputing.com/api/v2/cortex/v1", false},
      {"https://user:pw@myorg-acct.snowflakecomputing.com/api/v2/cortex/v1", false},
      {"https://token@myorg-acct.snowflakecomputing.com/api/v2/cortex/v1", false},
      {"ftp://myorg-acct.snowflakecomputing.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SnowflakeLMInvoker::Options o;
    o.model_name = "m";
    o.base_url = c.url;
    o.api_key = qorv_core::Secret("pat");
    if (c.ok) {
      EXPECT_NO_THROW(SnowflakeLMInvoker{std::move(o)}) << c.url;
      continue;
    }
    try {
      SnowflakeLMInvoker invoker(std::move(o));
      ADD_FAILURE() << c.url;
    } catch (const qorv_core::ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("pw@"))) << c.url;
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("token@"))) << c.url;
    }
  }
}

TEST(SnowflakeInvoker, TokenFromSnowflakePat) {
  ::unsetenv("SNOWFLAKE_PAT");
  SnowflakeLMInvoker::Options o;
  o.model_name = "m";
  o.base_url = "https://a.snowflakecomputing.com/api/v2/cortex/v1";
  try {
    SnowflakeLMInvoker invoker(std::move(o));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "If `api_key` is not provided, the `SNOWFLAKE_PAT` environment variable must be set.");
  }
}

}  // namespace
}  // namespace snowflake_lm_invoker_test
