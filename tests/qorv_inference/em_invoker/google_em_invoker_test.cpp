// The Google embedding invoker: batchEmbedContents on the Gemini API, predict and
// embedContent on Vertex AI.
#include "qorv_inference/em_invoker/google_em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/span_capture.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace google_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::GoogleEMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::URLAttachment;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// The prefix holds the project and location that vertex_options sets, so a change there must be
// made here too. The project is proj-9, while the service account says proj-1: the explicit
// project_id has to win over the one in the credentials.
constexpr const char* VERTEX_MODELS = "/v1beta1/projects/proj-9/locations/europe-west4/publishers/google/models/";

// The private key is that of a self-signed test certificate, so no real account is involved.
// token_uri names the place the access token is fetched from; the wire tests point it at their
// scripted server.
Json service_account(const std::string& token_uri) {
  return {{"type", "service_account"},
          {"project_id", "proj-1"},
          {"private_key_id", "kid-1"},
          {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
          {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
          {"token_uri", token_uri}};
}

// API key only, no credentials_info. base_url sends the calls to the scripted server, so the
// server must be built before the options.
GoogleEMInvoker::Options gemini_options(const ScriptedHttpServer& server, std::string model) {
  GoogleEMInvoker::Options o;
  o.model_name = std::move(model);
  o.api_key = qorv_core::Secret("g-key");
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  return o;
}

// The Vertex counterpart of gemini_options: service account credentials in place of the API key,
// never both, since the constructor refuses the pair. Tokens and model calls go to the same
// scripted server.
GoogleEMInvoker::Options vertex_options(const ScriptedHttpServer& server, std::string model) {
  GoogleEMInvoker::Options o;
  o.model_name = std::move(model);
  o.credentials_info = service_account(server.url("/token"));
  o.project_id = "proj-9";
  o.location = "europe-west4";
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  return o;
}

// Goes first in a Vertex script, because the model request needs the token this exchange hands
// out. One exchange serves several model calls: the token is given for 3600 seconds.
qorv_testing::Exchange token_exchange() {
  return {.method = "POST",
          .target = "/token",
          .response = ScriptedResponse::json(200, R"({"access_token":"ya29.e","expires_in":3600})")};
}

// What the official client sent for the same call (tests/tools/gen_cloud_em_client_golden.mjs).
Json golden(const std::string& name, std::size_t i = 0) {
  // One name can hold several recorded requests, as some calls send more than one; i picks among
  // them and defaults to the first.
  return fixture_json("google_em/client_golden.json").at(name).at(i);
}

// The status is 200 even for the malformed bodies in the error table, so those failures can only
// come from what the body lacks.
ScriptedResponse answer(const std::string& name) {
  return ScriptedResponse::json(200, fixture_body("google_em/answers.json", name));
}

// Three bytes rather than a real picture. Their base64 form is AQID, which is what the
// embedContent test looks for, so changing the bytes means changing that expectation and the
// multimodal fixture.
AttachmentPtr png() {
  return std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
}

// Rethrows the exception nested in an invoker error to read its message. Gives an empty string
// when the error is not an invoker error or carries no cause, so a comparison fails readably
// instead of crashing.
std::string cause_text(const std::exception_ptr& error) {
  const auto* invoker_error = exceptions::as_invoker_error(error);
  if (!invoker_error || !invoker_error->error()) return {};
  try {
    std::rethrow_exception(invoker_error->error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Two calls on one invoker, answered in script order: first a batch of two texts with settings,
// then a single text without any.
TEST(GoogleEMInvokerWire, GeminiSendsOneBatchWithTheConfigurationOnEveryRequest) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1beta/models/gemini-embedding-001:batchEmbedContents",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("x-goog-api-key").value_or(""), "g-key");
              EXPECT_FALSE(r.headers.contains("Authorization"));
              // Bodies are compared as text, so key order and spacing count as well as values. The
              // first comparison pins the fixture, the second ties it to the recorded client.
              EXPECT_EQ(r.body, fixture_json("google_em/batch.request.json").dump());
              EXPECT_EQ(r.body, golden("gemini_batch").at("body").dump());
            },
        .response = ScriptedResponse::json(200, read_fixture("google_em/batch.json"))},
       {.target = "/v1beta/models/gemini-embedding-001:batchEmbedContents",
        .check =
            [](const ReceivedRequest& r) {
              // One text is still a batch of one.
              EXPECT_EQ(r.body, golden("gemini_one").at("body").dump());
            },
        .response = ScriptedResponse::json(200, read_fixture("google_em/one.json"))}},
      {.tls = true});
  qorv_testing::SpanCapture spans;
  GoogleEMInvoker invoker(gemini_options(server, "gemini-embedding-001"));
  // This flag depends on the model name; the multimodal test below expects it to be true for the
  // other model under the same options.
  EXPECT_FALSE(invoker._mix_modalities);
  std::vector<EMContent> texts = {"alpha", "beta"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(
                std::move(texts), Json{{"task_type", "RETRIEVAL_DOCUMENT"},
                                       {"title", "Doc"},
                                       {"output_dimensionality", 3}})),
            (std::vector<Vector>{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}}));
  // Read before the second call, which uses the same model and could add another span of this
  // name.
  EXPECT_EQ(std::get<std::string>(*spans.only("embeddings gemini-embedding-001")
                                       .attributes.find("gen_ai.provider.name")),
            "gcp.gen_ai");
  // A bare EMContent gives one Vector back, whereas a vector of contents gives a vector of
  // Vectors, even though both travel as a batch.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("gamma"))), (Vector{1.0, 2.0}));
  server.verify();
}

// Text and image together make one embedding: one request entry with two parts, and one vector in
// return.
TEST(GoogleEMInvokerWire, AMultimodalModelEmbedsATupleAsOneContent) {
  ScriptedHttpServer server(
      {{.target = "/v1beta/models/gemini-embedding-2-preview:batchEmbedContents",
        .check =
            [](const ReceivedRequest& r) {
              // The whole body is held against the fixture, but only the parts against the
              // recorded client, whose surrounding call was made differently.
              EXPECT_EQ(r.body, fixture_json("google_em/multimodal.request.json").dump());
              // The official client was given the parts as one content of its own.
              EXPECT_EQ(Json::parse(r.body)["requests"][0]["content"]["parts"],
                        golden("gemini_multimodal").at("body")["requests"][0]["content"]["parts"]);
            },
        .response = ScriptedResponse::json(200, read_fixture("google_em/one.json"))}});
  GoogleEMInvoker invoker(gemini_options(server, "gemini-embedding-2-preview"));
  EXPECT_TRUE(invoker._mix_modalities);
  // The element type decides the meaning. A vector of EMContentPart is one content with two parts,
  // while a vector of EMContent would be two contents with a vector each.
  EMContent pair = std::vector<EMContentPart>{std::string("a cat"), png()};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(pair))), (Vector{1.0, 2.0}));
  server.verify();

  // Without native mixing the base refuses the tuple before any request.
  GoogleEMInvoker plain(gemini_options(server, "gemini-embedding-001"));
  EMContent again = std::vector<EMContentPart>{std::string("a cat"), png()};
  // The script is already used up at this point, so the refusal cannot depend on any answer. It
  // surfaces as a ValueError, not as an invoker error like the failures in the table below.
  EXPECT_THROW(qorv_testing::run_loop(plain.invoke(std::move(again))), qorv_core::ValueError);
}

// Both texts go into a single predict request, after the token exchange.
TEST(GoogleEMInvokerWire, VertexPredictsTextEmbeddingsWithABearerToken) {
  ScriptedHttpServer server(
      {token_exchange(),
       {.method = "POST",
        .target = std::string(VERTEX_MODELS) + "text-embedding-005:predict",
        .check =
            [](const ReceivedRequest& r) {
              // The bearer value is the access_token from token_exchange, and the API key header
              // must be absent: each backend sends its own kind of credential only.
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer ya29.e");
              EXPECT_FALSE(r.headers.contains("x-goog-api-key"));
              EXPECT_EQ(r.body, fixture_json("google_em/predict.request.json").dump());
              EXPECT_EQ(r.body, golden("vertex_predict").at("body").dump());
            },
        .response = ScriptedResponse::json(200, read_fixture("google_em/predict.json"))}},
      {.tls = true});
  qorv_testing::SpanCapture spans;
  GoogleEMInvoker invoker(vertex_options(server, "text-embedding-005"));
  std::vector<EMContent> texts = {"alpha", "beta"};
  // auto_truncate is valid here because the backend is Vertex; the error table shows the Gemini
  // API refusing the same field.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(
                std::move(texts), Json{{"task_type", "RETRIEVAL_QUERY"},
                                       {"output_dimensionality", 2},
                                       {"auto_truncate", false}})),
            (std::vector<Vector>{{0.5, 0.25}, {0.75, 1.0}}));
  // The same invoker class reports a different provider name per backend: gcp.vertex_ai here,
  // gcp.gen_ai with an API key.
  EXPECT_EQ(std::get<std::string>(*spans.only("embeddings text-embedding-005")
                                       .attributes.find("gen_ai.provider.name")),
            "gcp.vertex_ai");
  server.verify();
}

// embedContent takes one content per request, so two items need two requests. The script holds one
// token exchange, so the second request has to reuse the token.
TEST(GoogleEMInvokerWire, VertexEmbedsOtherGeminiModelsOneRequestPerItemInOrder) {
  const std::string path = std::string(VERTEX_MODELS) + "gemini-embedding-2-preview:embedContent";
  auto body_is = [](Json parts) {
    // The check runs later, when the request arrives, so it must own its copy of parts; a
    // reference to the parameter would dangle by then.
    return [parts = std::move(parts)](const ReceivedRequest& r) {
      EXPECT_EQ(r.body, (Json{{"content", {{"parts", parts}, {"role", "user"}}},
                              {"embedContentConfig", {{"outputDimensionality", 2}}}})
                            .dump());
    };
  };
  // The text must arrive before the image, as each exchange checks its own body.
  ScriptedHttpServer server(
      {token_exchange(),
       {.target = path,
        .check = body_is(Json::array({{{"text", "first"}}})),
        .response = answer("embed_1")},
       {.target = path,
        .check = body_is(Json::array(
            {{{"inlineData", {{"mimeType", "image/png"}, {"data", "AQID"}}}}})),
        .response = answer("embed_2")}});
  // The first body as the official client sends it.
  EXPECT_EQ(golden("vertex_embed_content").at("body"),
            (Json{{"content", {{"parts", {{{"text", "first"}}}}, {"role", "user"}}},
                  {"embedContentConfig", {{"outputDimensionality", 2}}}}));
  GoogleEMInvoker invoker(vertex_options(server, "gemini-embedding-2-preview"));
  std::vector<EMContent> input = {"first", png()};
  // The answers are matched to the inputs by position: the text gets {3, 4} and the image {5, 6}.
  EXPECT_EQ(qorv_testing::run_loop(
                invoker.invoke(std::move(input), Json{{"output_dimensionality", 2}})),
            (std::vector<Vector>{{3.0, 4.0}, {5.0, 6.0}}));
  server.verify();
}

TEST(GoogleEMInvokerWire, AUrlAttachmentIsRefusedBeforeAnyRequest) {
  // An empty script: nothing is meant to reach this server.
  ScriptedHttpServer server({});
  GoogleEMInvoker invoker(gemini_options(server, "gemini-embedding-2-preview"));
  // The MIME type is supplied, so the refusal is about the attachment being a URL and not about a
  // missing type.
  const AttachmentPtr url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/cat.png"}, {"mime_type", "image/png"}});
  EMContent pair = std::vector<EMContentPart>{std::string("a cat"), url};
  try {
    qorv_testing::run_loop(invoker.invoke(std::move(pair)));
    // Reached only if nothing was thrown; otherwise the catch below would be skipped unnoticed.
    ADD_FAILURE() << "a URL attachment was sent";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "`URLAttachment` is not supported.");
  }
  EXPECT_TRUE(server.received().empty());
}

// Decides between predict and embedContent on Vertex. A gemini name alone does not settle it:
// gemini-embedding-001 goes to predict and gemini-embedding-2-preview does not. A full resource
// path gives the same result as the bare model name.
TEST(GoogleEMInvokerWire, ModelsServedByPredict) {
  for (const auto& [name, predict] : std::vector<std::pair<std::string, bool>>{
           {"text-embedding-005", true},
           {"text-multilingual-embedding-002", true},
           {"gemini-embedding-001", true},
           {"gemini-embedding-2-preview", false},
           {"projects/p/locations/l/publishers/google/models/gemini-embedding-001", true}}) {
    EXPECT_EQ(GoogleEMInvoker::_vertex_predict_model(name), predict) << name;
  }
}

// Each case sends the two texts "a" and "b" and must end in an invoker error of the named class.
// The cases cover incomplete answers, settings refused before sending, and error statuses.
TEST(GoogleEMInvokerWire, MissingVectorsBadConfigurationAndTheErrorTable) {
  struct Case {
    std::string name;
    bool vertex;
    std::string model;
    // Left empty when the settings themselves are at fault; the loop then also requires that the
    // server received nothing, not even a token request.
    std::vector<ScriptedResponse> responses;
    Json hyperparameters;
    std::string error_class;
    std::string cause;  // checked when not empty
  };
  auto failed = [](int status, const std::string& name) {
    return ScriptedResponse::json(status, fixture_body("google_em/errors.json", name));
  };
  std::vector<Case> cases;
  // The input has two texts, so the answer must hold two vectors; fewer cannot be matched to the
  // inputs and fail the call.
  cases.push_back({"short batch", false, "gemini-embedding-001", {answer("batch_short")},
                   Json::object(), "ProviderInternalError", ""});
  cases.push_back({"entry without values", false, "gemini-embedding-001",
                   {answer("batch_no_values")}, Json::object(), "ProviderInternalError", ""});
  cases.push_back({"prediction without embeddings", true, "text-embedding-005",
                   {answer("predict_no_embeddings"), answer("predict_no_embeddings")},
                   Json::object(), "ProviderInternalError", ""});
  // The first item succeeds and only the second lacks its embedding, yet the call as a whole
  // fails: no partial result is returned. The class also differs from that of the other incomplete
  // answers.
  cases.push_back({"embedContent without embedding", true, "gemini-embedding-2-preview",
                   {answer("embed_1"), answer("embed_none")}, Json::object(),
                   "InvokerRuntimeError", ""});
  // The setting is spelled output_dimensionality; an unknown key is an error rather than being
  // dropped.
  cases.push_back({"unknown field", false, "gemini-embedding-001", {}, Json{{"dims", 3}},
                   "InvokerRuntimeError", "Unknown embedding configuration field: 'dims'."});
  cases.push_back({"vertex-only field", false, "gemini-embedding-001", {},
                   Json{{"auto_truncate", true}}, "InvokerRuntimeError",
                   "auto_truncate parameter is not supported in Gemini API."});
  // From here on the answers carry error statuses. The cause stays empty, so just the error class
  // is checked.
  cases.push_back({"400", false, "gemini-embedding-001", {failed(400, "bad_request")},
                   Json::object(), "ProviderInvalidArgsError", ""});
  cases.push_back({"403", false, "gemini-embedding-001", {failed(403, "bad_key")}, Json::object(),
                   "ProviderAuthError", ""});
  cases.push_back({"429", false, "gemini-embedding-001", {failed(429, "exhausted")},
                   Json::object(), "ProviderRateLimitError", ""});
  cases.push_back({"500", false, "gemini-embedding-001", {failed(500, "internal")},
                   Json::object(), "ProviderInternalError", ""});
  for (Case& c : cases) {
    std::vector<qorv_testing::Exchange> script;
    if (c.vertex && !c.responses.empty()) script.push_back(token_exchange());
    // The target is left out because the wire tests above already pin the paths. Moving the
    // elements out does not shrink c.responses, so the empty() test at the end of the loop still
    // tells the cases apart.
    for (auto& r : c.responses) script.push_back({.method = "POST", .response = std::move(r)});
    ScriptedHttpServer server(std::move(script));
    GoogleEMInvoker invoker(c.vertex ? vertex_options(server, c.model)
                                     : gemini_options(server, c.model));
    std::vector<EMContent> input = {"a", "b"};
    // Keep error alive while invoker_error is in use, since the pointer refers to the exception it
    // holds.
    const auto error =
        qorv_testing::run_loop_error(invoker.invoke(std::move(input), c.hyperparameters));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    // The pointer is dereferenced next, so a miss ends the whole test and later cases do not run.
    ASSERT_NE(invoker_error, nullptr) << c.name;
    EXPECT_EQ(invoker_error->class_name(), c.error_class) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(cause_text(error), c.cause) << c.name;
    }
    if (c.responses.empty()) {
      EXPECT_TRUE(server.received().empty()) << c.name;
    }
  }
}

TEST(GoogleEMInvokerWire, ConstructionSettings) {
  ScriptedHttpServer server({});
  // Only one kind of credentials.
  auto both = gemini_options(server, "gemini-embedding-001");
  // gemini_options has already set the API key, which makes this the second kind of credentials.
  // The constructor throws, so the address is never contacted.
  both.credentials_info = service_account("https://t/token");
  try {
    GoogleEMInvoker invoker(std::move(both));
    ADD_FAILURE() << "accepted two kinds of credentials";
  } catch (const qorv_core::ValueError& e) {
    // rfind with position 0 tests for a prefix: the message may go on after this sentence.
    EXPECT_EQ(std::string(e.what()).rfind("Only one of `api_key`, `credentials_path`, or "
                                          "`credentials_info` may be provided.",
                                          0),
              0u);
  }
  // The time-out in milliseconds replaces the caller's http_options.
  auto options = gemini_options(server, "gemini-embedding-001");
  // The caller's time-out of 1 must not survive. With no retry_config given, the default of 30
  // seconds is expected, written as 30000 milliseconds.
  options.model_kwargs = Json{{"base_url", server.url("")}, {"http_options", {{"timeout", 1}}}};
  GoogleEMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker.client_params.find("http_options")->json(), (Json{{"timeout", 30000.0}}));
  auto unbounded = gemini_options(server, "gemini-embedding-001");
  // A null time-out means no limit. It must reach the client as an explicit null and not fall back
  // to the 30000 default.
  unbounded.retry_config = Json{{"timeout", nullptr}};
  GoogleEMInvoker no_timeout(std::move(unbounded));
  EXPECT_EQ(no_timeout.client_params.find("http_options")->json(), (Json{{"timeout", nullptr}}));
  // A parameter no client takes is the call's refusal, each call, before any request: the
  // client's TypeError, inside the invoker's error as every failure of a call is.
  auto unknown = gemini_options(server, "gemini-embedding-001");
  unknown.model_kwargs = Json{{"base_url", server.url("")}, {"bogus", 1}};
  // Construction succeeds despite the unknown parameter; the error waits for the first call.
  GoogleEMInvoker refused(std::move(unknown));
  for (int call = 0; call < 2; ++call) {
    const std::exception_ptr error =
        qorv_testing::run_loop_error(refused.invoke(EMContent("text")));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr);
    ASSERT_TRUE(invoker_error->error());
    EXPECT_EQ(qorv_core::error_class_name(invoker_error->error()), "TypeError");
    EXPECT_EQ(qorv_core::error_message(invoker_error->error()),
              "Client.__init__() got an unexpected keyword argument 'bogus'");
  }
  // Holds for all the invokers above, as they share this server.
  EXPECT_TRUE(server.received().empty());
}

}  // namespace google_em_invoker_test
