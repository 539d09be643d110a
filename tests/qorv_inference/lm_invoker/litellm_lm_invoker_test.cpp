#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "qorv_core/logging.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace litellm_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::LiteLLMLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The proxy gets the model text unchanged and the configuration as it is: no usage request
// is added to a stream.
TEST(LiteLLMInvoker, SpeaksChatCompletionsToTheProxy) {
  std::vector<Json> bodies;
  std::mutex m;
  auto record = [&](const ReceivedRequest& r) {
    std::lock_guard lock(m);
    bodies.push_back(Json::parse(r.body));
  };
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/chat/completions",
        .check = record,
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("litellm/text.json"))},
       {.method = "POST",
        .target = "/chat/completions",
        .check = record,
        .response = ScriptedResponse::sse(qorv_testing::chunks_sse("litellm/text.chunks.txt"))}});
  LiteLLMLMInvoker::Options o;
  o.model_id = "openai/gpt-4o-mini";
  o.base_url = server.url("");
  LiteLLMLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoker.model_id(), "litellm/openai/gpt-4o-mini");
  LMOutput standard = qorv_testing::run_loop(invoker.invoke(std::string("Hi")));
  qorv_testing::EventRecorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  LMOutput stream = qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(streamed)));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "openai/gpt-4o-mini");
  EXPECT_FALSE(bodies[1].contains("stream_options"));
  EXPECT_EQ(standard.text(), "Hi there!");
  EXPECT_EQ(stream.text(), "Hi there!");
  EXPECT_FALSE(stream.token_usage);  // the proxy was not asked for usage
  qorv_testing::run_loop(invoker.release_resources());
  qorv_testing::run_loop(invoker.release_resources());
}

TEST(LiteLLMInvoker, ClientConfigIsAcceptedButIgnoredWithAWarning) {
  {
    qorv_core::LogCapture capture;
    LiteLLMLMInvoker::Options o;
    o.model_id = "openai/gpt-4o-mini";
    o.base_url = "http://localhost:4000";
    o.client_config = Json::object();
    LiteLLMLMInvoker invoker(std::move(o));
    EXPECT_TRUE(capture.contains(
        "client_config is not supported by 'LiteLLMLMInvoker', since it invokes the model via "
        "`litellm.acompletion` rather than through a managed client. Ignoring client_config."));
  }
  qorv_core::LogCapture capture;
  LiteLLMLMInvoker::Options o;
  o.model_id = "openai/gpt-4o-mini";
  o.base_url = "http://localhost:4000";
  LiteLLMLMInvoker invoker(std::move(o));
  EXPECT_FALSE(capture.contains("client_config"));
  EXPECT_EQ(invoker._supported_attachments, (std::set<qorv_inference::schema::AttachmentType>{
                                                qorv_inference::schema::AttachmentType::AUDIO,
                                                qorv_inference::schema::AttachmentType::IMAGE}));
}

}  // namespace
}  // namespace litellm_lm_invoker_test
