// The vLLM embedding invoker over the wire: one chat-message request per input, in flight
// together, with texts, images and audio.
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace vllm_em_invoker_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_inference::em_invoker::VLLMEMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::URLAttachment;
using qorv_testing::Exchange;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// The extra braces make "data" a list holding one object, giving {"data": [{"embedding": [...]}]}.
std::string answer(const Vector& v) {
  return Json{{"data", {{{"embedding", v}}}}}.dump();
}

// Each request's vector is the length of its first text part, so order can be checked.
ScriptedResponse by_text(const ReceivedRequest& r) {
  const Json body = Json::parse(r.body);
  // A first part without a "text" field counts as empty and yields the vector {0}.
  const std::string text = body["messages"][0]["content"][0].value("text", "");
  return ScriptedResponse::json(200, answer({static_cast<double>(text.size())}));
}

VLLMEMInvoker::Options options_for(const ScriptedHttpServer& server) {
  VLLMEMInvoker::Options options;
  options.model_name = "served-embedder";
  // The base URL ends at /v1; the invoker adds the rest, so requests arrive at /v1/embeddings.
  options.base_url = server.url("/v1");
  return options;
}

// The three bytes 01 02 03 encode to "AQID" in base64, the text expected wherever this content is
// sent inline. None of them is zero, so the literal is not cut short when it becomes a string.
AttachmentPtr attachment(std::string mime) {
  return std::make_shared<const Attachment>("\x01\x02\x03", "f", std::move(mime), "bin");
}

TEST(VLLMEMInvokerWire, OneTextIsOneUserMessage) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/embeddings",
        .check =
            [](const ReceivedRequest& r) {
              // Byte for byte: the compact text of the recorded request.
              EXPECT_EQ(r.body, fixture_json("vllm/embedding.request.json").dump());
              // No API key is set in the options, so the header must be absent rather than sent
              // with an empty value.
              EXPECT_FALSE(r.headers.contains("Authorization"));
              EXPECT_EQ(r.headers.get("Accept").value_or(""), "application/json");
            },
        .response = ScriptedResponse::json(200, answer({0.5, 1.5}))}});
  VLLMEMInvoker invoker(options_for(server));
  EXPECT_EQ(invoker.model_id(), "vllm/served-embedder");
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("hi"))), (Vector{0.5, 1.5}));
  server.verify();
}

TEST(VLLMEMInvokerWire, RequestsRunTogetherAndVectorsKeepInputOrder) {
  // The first request answers last; all three must be open at once for that to finish.
  std::vector<Exchange> script;
  for (int i = 0; i < 3; ++i) {
    script.push_back({.respond = [](const ReceivedRequest& r) {
      ScriptedResponse response = by_text(r);
      // Only "a", the first input, is held back, so the answers finish in a different order from
      // the inputs. The expected {1}, {3}, {2} are the text lengths in input order, which fails if
      // vectors are collected as they arrive.
      if (Json::parse(r.body)["messages"][0]["content"][0]["text"] == "a") {
        response.delay_first(300ms);
      }
      return response;
    }});
  }
  ScriptedHttpServer server(std::move(script));
  auto options = options_for(server);
  options.api_key = qorv_core::Secret("vk");
  // A default hyperparameter wins over the configured model name, so the body carries "override"
  // instead of "served-embedder".
  options.default_hyperparameters = Json{{"model", "override"}, {"encoding_format", "float"}};
  VLLMEMInvoker invoker(std::move(options));
  std::vector<EMContent> texts = {"a", "bbb", "cc"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(texts))),
            (std::vector<Vector>{{1}, {3}, {2}}));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3U);
  // Arrival order is not fixed for concurrent requests, so these checks are ones that hold for
  // each request alike.
  for (const auto& r : received) {
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer vk");
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body.begin().key(), "model");  // replaced where it stands
    EXPECT_EQ(body["model"], "override");
    EXPECT_EQ(body["encoding_format"], "float");
  }
  EXPECT_EQ(server.connections(), 3U);
}

// vLLM takes no transport from the caller: it trusts the loopback certificate process-wide.
class VLLMEMInvokerTls : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, so the trust is in place before an invoker opens a
  // TLS connection. It is not undone here, and it reaches the whole process.
  static void SetUpTestSuite() { ASSERT_TRUE(qorv_testing::trust_loopback_process_wide()); }
};

TEST_F(VLLMEMInvokerTls, RequestsInFlightTogetherEachShakeHandsOnItsOwnConnection) {
  // The same exchange is repeated three times, one for each input. Three connections for three
  // requests means none was reused, so each had its own handshake.
  std::vector<Exchange> script(3, Exchange{.respond = by_text});
  ScriptedHttpServer server(std::move(script), {.tls = true});
  VLLMEMInvoker invoker(options_for(server));
  EXPECT_EQ(invoker.model_id(), "vllm/served-embedder");
  std::vector<EMContent> texts = {"a", "bbb", "cc"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(texts))),
            (std::vector<Vector>{{1}, {3}, {2}}));
  EXPECT_EQ(server.received().size(), 3U);
  EXPECT_EQ(server.connections(), 3U);
}

TEST(VLLMEMInvokerWire, PartsOfEveryModality) {
  const AttachmentPtr png = attachment("image/png");
  const AttachmentPtr wav = attachment("audio/wav");
  const AttachmentPtr mpeg = attachment("audio/mpeg");
  const AttachmentPtr image_url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/cat.png"}, {"mime_type", "image/png"}});
  const AttachmentPtr audio_url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/a.mp3"}, {"mime_type", "audio/mpeg"}});
  std::mutex mutex;  // the server answers on its own thread
  std::vector<Json> contents;
  std::vector<Exchange> script;
  for (int i = 0; i < 5; ++i) {
    // The handler holds references to the mutex and the list. Both are declared before the server,
    // so they are destroyed after it and outlive its thread.
    script.push_back({.respond = [&contents, &mutex](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      contents.push_back(Json::parse(r.body)["messages"][0]["content"]);
      return ScriptedResponse::json(200, answer({1}));
    }});
  }
  ScriptedHttpServer server(std::move(script));
  VLLMEMInvoker invoker(options_for(server));
  // Five inputs make five requests: the caption and the PNG form one tuple and share a message,
  // since no fuser is set, while the other four are single attachments.
  std::vector<EMContent> input = {std::vector<EMContentPart>{"caption", png}, wav, mpeg, image_url,
                                  audio_url};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))).size(), 5U);
  // Each handler stores its content before it answers, so all five entries are in place once the
  // invoker has returned.
  ASSERT_EQ(contents.size(), 5U);
  const Json expected_tuple = {
      {{"type", "text"}, {"text", "caption"}},
      {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AQID"}}}}};
  // Inline audio goes out as bare base64 with its format taken from the MIME subtype, so
  // audio/mpeg gives "mpeg", not "mp3". Attachments given by URL keep that URL and are not
  // inlined, and audio then uses the "audio_url" part type instead of "input_audio".
  const std::vector<Json> expected = {
      expected_tuple,
      {{{"type", "input_audio"}, {"input_audio", {{"data", "AQID"}, {"format", "wav"}}}}},
      {{{"type", "input_audio"}, {"input_audio", {{"data", "AQID"}, {"format", "mpeg"}}}}},
      {{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/cat.png"}}}}},
      {{{"type", "audio_url"}, {"audio_url", {{"url", "https://example.com/a.mp3"}}}}}};
  // Concurrent requests may arrive in any order, so each expected content is searched for. The
  // five are distinct and exactly five were received, so finding them all leaves no room for an
  // extra one.
  for (const auto& e : expected) {
    EXPECT_NE(std::find(contents.begin(), contents.end(), e), contents.end()) << e.dump();
  }
}

TEST(VLLMEMInvokerWire, AFuserSplitsTuplesIntoRequestsOfOnePart) {
  std::vector<Exchange> script(2, Exchange{.respond = by_text});
  ScriptedHttpServer server(std::move(script));
  auto options = options_for(server);
  options.vector_fuser = qorv_inference::schema::VectorFuserType::SUM;
  VLLMEMInvoker invoker(std::move(options));
  // One tuple of two texts becomes two requests, answered with {2} and {4}, and the sum fuser
  // joins them into {6}. Sent as one message it would have given {2}, because the scripted answer
  // measures only the first part.
  std::vector<EMContent> input = {std::vector<EMContentPart>{"ab", "cdef"}};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))), (std::vector<Vector>{{6}}));
  EXPECT_EQ(server.received().size(), 2U);
}

TEST(VLLMEMInvokerWire, AnswersOfTheWrongShapeAndFailedStatuses) {
  // An empty message means only the error class is checked for that case.
  struct Case {
    ScriptedResponse response;
    std::string error_class;
    std::string message;
  };
  const std::string shape = "Failed to get embedding vector from the API response.";
  const auto recorded = [](const char* name) {
    return ScriptedResponse::json(200, fixture_body("vllm/answers.json", name));
  };
  // A 200 answer with an unusable body is reported as InvokerRuntimeError, whether it is valid
  // JSON of the wrong shape or not JSON at all. A failing status is mapped to a provider error
  // instead, here 429 to ProviderRateLimitError.
  std::vector<Case> cases = {
      {recorded("empty_data"), "InvokerRuntimeError", shape},
      {recorded("no_data"), "InvokerRuntimeError", shape},
      {recorded("a_list"), "InvokerRuntimeError", shape},
      {recorded("no_embedding"), "InvokerRuntimeError", shape},
      {recorded("text_in_vector"), "InvokerRuntimeError", shape},
      {ScriptedResponse::text(200, "not json"), "InvokerRuntimeError", ""},
      {ScriptedResponse::json(429, fixture_body("vllm/errors.json", "busy")),
       "ProviderRateLimitError", ""},
  };
  for (auto& c : cases) {
    // Each case gets its own server with a single scripted answer, so one case cannot use up or
    // disturb another's.
    ScriptedHttpServer server({{.response = c.response}});
    VLLMEMInvoker invoker(options_for(server));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("x")));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    // Stops the test before the pointer is used if the error is not an invoker error; the streamed
    // class name tells which case failed.
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
    if (!c.message.empty()) {
      // The invalid-response error: what was wrong is its cause's words.
      EXPECT_NE(invoker_error->debug_info().value("original_message", "").find(c.message),
                std::string::npos);
    }
  }
}

TEST(VLLMEMInvokerWire, OneFailedRequestCancelsTheOthers) {
  std::vector<Exchange> script;
  for (int i = 0; i < 3; ++i) {
    script.push_back({.respond = [](const ReceivedRequest& r) {
      if (Json::parse(r.body)["messages"][0]["content"][0]["text"] == "bad") {
        // The delay gives the other two requests time to reach the server and stall, so there are
        // open connections to cancel when this one fails.
        return ScriptedResponse::json(500, fixture_body("vllm/errors.json", "boom"))
            .delay_first(100ms);
      }
      // The stall outlasts the five-second wait below, so closes seen within that wait do not come
      // from the stall running out.
      return ScriptedResponse::stall(std::chrono::seconds(10));
    }});
  }
  ScriptedHttpServer server(std::move(script));
  VLLMEMInvoker invoker(options_for(server));
  std::vector<EMContent> texts = {"slow-1", "bad", "slow-2"};
  const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(texts)));
  const auto* invoker_error = exceptions::as_invoker_error(error);
  ASSERT_NE(invoker_error, nullptr);
  EXPECT_EQ(invoker_error->class_name(), "ProviderInternalError");
  // The two stalled requests were closed by the client, not left running.
  EXPECT_TRUE(server.wait_for_peer_closes(2, std::chrono::seconds(5)));
}

TEST(VLLMEMInvokerWire, EdgesOfConstructionAndInput) {
  ScriptedHttpServer server({{.target = "/v1/embeddings", .respond = by_text}});
  auto slash = options_for(server);
  // The trailing slash must not double up: the script expects /v1/embeddings, not /v1//embeddings.
  slash.base_url = server.url("/v1/");
  VLLMEMInvoker invoker(std::move(slash));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("abc"))), (Vector{3}));
  // An empty batch returns an empty list without touching the network, which is why the server has
  // still received just one request afterwards.
  EXPECT_TRUE(qorv_testing::run_loop(invoker.invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(server.received().size(), 1U);

  auto timeout = options_for(server);
  timeout.model_kwargs = Json{{"timeout", 5}};
  // A timeout passed through model_kwargs is refused when the invoker is constructed, before there
  // is any call to make.
  EXPECT_THROW(VLLMEMInvoker rejected(std::move(timeout)), qorv_core::TypeError);

  std::vector<EMContent> video = {attachment("video/mp4")};
  VLLMEMInvoker plain(options_for(server));
  // An unsupported modality does not affect construction; the ValueError comes out of the
  // invocation.
  EXPECT_THROW(qorv_testing::run_loop(plain.invoke(std::move(video))), qorv_core::ValueError);
}

TEST(VLLMEMInvokerWire, AKeyOverPlainHttpToAnotherHostIsWarnedAbout) {
  // The capture has to exist before the invokers do, because the warning is logged during
  // construction and no request is made in this test.
  qorv_core::LogCapture logs;
  VLLMEMInvoker::Options remote;
  remote.model_name = "m";
  remote.base_url = "http://vllm.example.com/v1";
  remote.api_key = qorv_core::Secret("vk");
  VLLMEMInvoker warned(std::move(remote));
  EXPECT_EQ(logs.texts("VLLMEMInvoker", qorv_core::LogLevel::WARNING).size(), 1U);
  // The warning is about the key, but its value must not appear in any captured log text.
  EXPECT_FALSE(logs.contains("vk"));
  // Drops the first invoker's warning, so the check below sees only what the loopback one logs.
  logs.clear();
  VLLMEMInvoker::Options local;
  local.model_name = "m";
  // Plain HTTP with a key draws no warning here, as a loopback address keeps the key on this
  // machine.
  local.base_url = "http://127.0.0.1:8000/v1";
  local.api_key = qorv_core::Secret("vk");
  VLLMEMInvoker quiet(std::move(local));
  EXPECT_TRUE(logs.texts("VLLMEMInvoker", qorv_core::LogLevel::WARNING).empty());
}

}  // namespace vllm_em_invoker_test
