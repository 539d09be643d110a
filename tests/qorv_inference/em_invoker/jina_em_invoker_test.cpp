// The Jina AI embedding invoker over the wire, and the vLLM and Jina invokers over TLS.
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace jina_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::JinaEMInvoker;
using qorv_inference::em_invoker::VLLMEMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// The base URL ends in `/v1` and the invoker adds `/embeddings` itself, which is why the scripted
// targets read `/v1/embeddings`. A key is filled in here, so a test about the environment has to
// clear `api_key` again.
JinaEMInvoker::Options options_for(const ScriptedHttpServer& server,
                                   std::string model = "jina-embeddings-v3") {
  JinaEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = qorv_core::Secret("jina-key");
  options.base_url = server.url("/v1");
  return options;
}

TEST(JinaEMInvokerWire, TheKeyComesFromTheArgumentOrTheEnvironment) {
  ::unsetenv("JINA_API_KEY");
  JinaEMInvoker::Options none;
  none.model_name = "jina-embeddings-v3";
  none.api_key = qorv_core::Secret("");
  try {
    JinaEMInvoker invoker(none);
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "If `api_key` is not provided, the `JINA_API_KEY` environment variable must be "
                 "set.");
  }
  ScriptedHttpServer server(
      {{.check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer from-env");
            },
        .response = ScriptedResponse::json(200, fixture_body("jina/answers.json", "one"))}});
  ::setenv("JINA_API_KEY", "from-env", 1);
  auto options = options_for(server);
  // `options_for` fills in a key, so it is cleared here; otherwise the argument, not the variable,
  // would supply it.
  options.api_key = std::nullopt;
  // The variable is removed right after construction and the request goes out later, so the
  // `Bearer from-env` the server checks for shows that the constructor reads the key and keeps it.
  // Removing it also keeps it away from later tests in the same process.
  JinaEMInvoker invoker(std::move(options));
  ::unsetenv("JINA_API_KEY");
  EXPECT_EQ(invoker.model_id(), "jina/jina-embeddings-v3");
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{1}));
  server.verify();
}

TEST(JinaEMInvokerWire, MultimodalRequestBodyAndIndexOrder) {
  const AttachmentPtr png =
      std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/embeddings",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(Json::parse(r.body), fixture_json("jina/multimodal.request.json"));
            },
        .response = ScriptedResponse::json(200, read_fixture("jina/multimodal.json"))}});
  auto options = options_for(server, "jina-clip-v2");
  // `task` is given in both places with different values, so the request fixture settles which of
  // the two is sent. A change in how the two sets are merged shows up as a body mismatch in the
  // server's check.
  options.default_hyperparameters = Json{{"task", "from-hyperparameters"}, {"dimensions", 2}};
  options.model_kwargs = Json{{"task", "from-model-kwargs"}};
  JinaEMInvoker invoker(std::move(options));
  std::vector<EMContent> input = {"a cat", png};
  // Vectors must line up with the inputs: {1, 1} belongs to the text and {2, 2} to the image, both
  // from a single request.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{1, 1}, {2, 2}}));
  server.verify();
}

TEST(JinaEMInvokerWire, ATextModelRefusesImagesBeforeSending) {
  // No exchange is scripted, since the model check must stop the call before it reaches the
  // network; the empty `received()` at the end confirms it.
  ScriptedHttpServer server({});
  JinaEMInvoker invoker(options_for(server, "JINA-CLIP-V2"));  // names match exactly only
  const AttachmentPtr png = std::make_shared<const Attachment>("\x01", "p.png", "image/png", "png");
  const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent(png)));
  const auto* invoker_error = exceptions::as_invoker_error(error);
  ASSERT_NE(invoker_error, nullptr);
  EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
  // The refusal is the translated error's cause.
  ASSERT_TRUE(invoker_error->error());
  try {
    // An `exception_ptr` can't be looked into directly, so the cause is thrown again and caught by
    // type. A cause of another type would escape the handler and fail the test.
    std::rethrow_exception(invoker_error->error());
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "The 'JINA-CLIP-V2' model does not support attachments.");
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(JinaEMInvokerWire, StatusesAndBodiesThroughTheJinaTable) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
  };
  const auto answer = [](const char* name) {
    return ScriptedResponse::json(200, fixture_body("jina/answers.json", name));
  };
  const auto error = [](int status, const char* name) {
    return ScriptedResponse::json(status, fixture_body("jina/errors.json", name));
  };
  // The first two rows answer 200 with a body the invoker can't use, and end as
  // `InvokerRuntimeError`. Of the 5xx rows only 500 maps to the internal error; 502, 503, 504 and
  // 529 count as overload. All five send the same `server` body, so it is the status that decides.
  std::vector<Case> cases = {
      {answer("no_data"), "InvokerRuntimeError"},
      {answer("no_embedding"), "InvokerRuntimeError"},
      {error(400, "bad_request"), "ProviderInvalidArgsError"},
      {error(401, "bad_key"), "ProviderAuthError"},
      {error(404, "no_model"), "ModelNotFoundError"},
      {error(429, "rate_limit"), "ProviderRateLimitError"},
      {error(500, "server"), "ProviderInternalError"},
      {error(502, "server"), "ProviderOverloadedError"},
      {error(503, "server"), "ProviderOverloadedError"},
      {error(504, "server"), "ProviderOverloadedError"},
      {error(529, "server"), "ProviderOverloadedError"},
  };
  for (auto& c : cases) {
    ScriptedHttpServer server({{.response = c.response}});
    JinaEMInvoker invoker(options_for(server));
    // This `error` hides the lambda of the same name, which is no longer needed: the rows already
    // hold finished responses.
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("a")));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

// Neither invoker takes a transport from the caller, so they trust the loopback certificate
// the way any program can: through OpenSSL's SSL_CERT_FILE, set before the first TLS use.
class EmbeddingProvidersTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(qorv_testing::trust_loopback_process_wide()); }
};

TEST_F(EmbeddingProvidersTls, JinaAndVLLMOverHttps) {
  // The exchanges are listed in the order of the calls below, the Jina answer first and then the
  // vLLM one. Both have the same target, so the target can't tell them apart and the order has to
  // match.
  ScriptedHttpServer server(
      {{.target = "/v1/embeddings",
        .response = ScriptedResponse::json(200, fixture_body("jina/answers.json", "three"))},
       {.target = "/v1/embeddings",
        .response = ScriptedResponse::json(200, fixture_body("vllm/answers.json", "four"))}},
      {.tls = true});
  JinaEMInvoker jina(options_for(server));
  EXPECT_EQ(qorv_testing::run_loop(jina.invoke(EMContent("a"))), (Vector{3}));
  VLLMEMInvoker::Options vllm_options;
  vllm_options.model_name = "m";
  vllm_options.base_url = server.url("/v1");
  VLLMEMInvoker vllm(std::move(vllm_options));
  EXPECT_EQ(qorv_testing::run_loop(vllm.invoke(EMContent("a"))), (Vector{4}));
  server.verify();
}

}  // namespace jina_em_invoker_test
