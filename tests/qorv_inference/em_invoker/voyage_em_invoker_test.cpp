// The Voyage AI embedding invoker over its three embedding endpoints.
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace voyage_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::VoyageEMInvoker;
using qorv_inference::em_invoker::schema::voyage::EmbedMode;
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

// The "/v1" in the base URL is why the scripted targets read "/v1/embeddings" and the like. The
// key set here must stay equal to the one in the Bearer header that expect checks. model_kwargs is
// always given a value, so tests may call update through it without testing for an empty optional.
VoyageEMInvoker::Options options_for(const ScriptedHttpServer& server,
                                     std::string model = "voyage-3.5") {
  VoyageEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = qorv_core::Secret("vo-key");
  options.model_kwargs = Json{{"base_url", server.url("/v1")}};
  return options;
}

ScriptedResponse answer(const std::string& name) {
  return ScriptedResponse::json(200, read_fixture("voyage/" + name + ".json"));
}

// Picks one named body out of a shared error file, apart from the status, so that the same body
// can be sent under different statuses: "bad_key" goes out with both 401 and 403.
ScriptedResponse failed(int status, const std::string& name) {
  return ScriptedResponse::json(status, fixture_body("voyage/errors.json", name));
}

// The request name is moved into the check because the check runs after this function has
// returned. The fixture is parsed and dumped again, so its own layout does not matter, but the
// invoker's body must match that dump byte for byte.
qorv_testing::Exchange expect(std::string target, std::string request, std::string response) {
  return {.method = "POST",
          .target = std::move(target),
          .check =
              [request = std::move(request)](const ReceivedRequest& r) {
                // A missing header becomes an empty text and fails the comparison, instead of
                // reading an empty optional.
                EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer vo-key");
                EXPECT_EQ(r.body, fixture_json("voyage/" + request + ".request.json").dump());
              },
          .response = answer(response)};
}

TEST(VoyageEMInvokerWire, TheModelNamePicksTheModeByItsStart) {
  ScriptedHttpServer server({});
  // The last two names pin the rule down: "my-voyage-multimodal" holds the prefix but does not
  // start with it, and "VOYAGE-MULTIMODAL-3" differs only in case. Both fall back to the standard
  // mode.
  const std::vector<std::pair<std::string, EmbedMode>> cases = {
      {"voyage-multimodal-3.5", EmbedMode::MULTIMODAL},
      {"voyage-context-3", EmbedMode::CONTEXT},
      {"voyage-context-4", EmbedMode::CONTEXT},
      {"voyage-3.5-lite", EmbedMode::STANDARD},
      {"voyage-code-3", EmbedMode::STANDARD},
      {"my-voyage-multimodal", EmbedMode::STANDARD},
      {"VOYAGE-MULTIMODAL-3", EmbedMode::STANDARD}};
  for (const auto& [name, mode] : cases) {
    VoyageEMInvoker invoker(options_for(server, name));
    EXPECT_EQ(invoker._embed_mode, mode) << name;
    EXPECT_EQ(invoker._mix_modalities, mode == EmbedMode::MULTIMODAL) << name;
    // Standard models have a non-empty list too, yet RefusalsBeforeAnyRequest sees one refuse an
    // image, so a non-empty list does not mean that the model takes attachments.
    EXPECT_EQ(invoker._supported_attachments.empty(), mode == EmbedMode::CONTEXT) << name;
  }
}

TEST(VoyageEMInvokerWire, KeyFromTheEnvironmentAndClientArguments) {
  {
    // The override keeps a key from the surrounding shell out of the constructor, which would
    // otherwise succeed and reach FAIL.
    qorv_testing::ScopedEnv env("VOYAGE_API_KEY", "");
    VoyageEMInvoker::Options options;
    options.model_name = "voyage-3.5";
    options.api_key = qorv_core::Secret("");
    try {
      VoyageEMInvoker invoker(std::move(options));
      FAIL();
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "If `api_key` is not provided, the `VOYAGE_API_KEY` environment variable must "
                   "be set.");
    }
  }
  ScriptedHttpServer server({});
  auto options = options_for(server);
  // Both values are there to be overruled: the client arguments expected below hold a timeout of
  // 30.0 and 0 retries, not 5 and 3, while base_url comes through unchanged.
  options.model_kwargs->update(Json{{"timeout", 5}, {"max_retries", 3}});
  options.input_type = "search";
  // The invoker is built from a copy, so the same options can be corrected and used again below.
  EXPECT_THROW(VoyageEMInvoker{options}, qorv_core::ValueError);
  options.input_type = std::nullopt;
  VoyageEMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker.client_kwargs,
            (Json{{"base_url", server.url("/v1")}, {"timeout", 30.0}, {"max_retries", 0}}));
  // The resolved key is the client's one `api_key`: a second one is refused, not dropped.
  auto twice = options_for(server);
  twice.model_kwargs->update(Json{{"api_key", "other-key"}});
  try {
    VoyageEMInvoker refused(std::move(twice));
    ADD_FAILURE() << "no TypeError";
  } catch (const qorv_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "AsyncClient got multiple values for keyword argument 'api_key'");
  }
}

TEST(VoyageEMInvokerWire, StandardTextsArePlacedByIndex) {
  ScriptedHttpServer server({expect("/v1/embeddings", "standard", "standard")});
  auto options = options_for(server);
  options.input_type = "document";
  VoyageEMInvoker invoker(std::move(options));
  // Three inputs match the three entries of the "standard" answer. The same answer given for two
  // inputs ends in ProviderInternalError in BadIndexesAndTheErrorTable.
  std::vector<EMContent> input = {"alpha", "beta", "gamma"};
  // A flag that is not set travels on.
  EXPECT_EQ(qorv_testing::run_loop(
                invoker.invoke(std::move(input), Json{{"enable_auto_chunking", false}})),
            (std::vector<Vector>{{0.5, -1.25}, {0.25, 2.0}, {-3.0, 0.125}}));
  server.verify();
}

TEST(VoyageEMInvokerWire, MultimodalPartsOfEachKindAndOneVectorPerTuple) {
  ScriptedHttpServer server({expect("/v1/multimodalembeddings", "multimodal", "multimodal")});
  VoyageEMInvoker invoker(options_for(server, "voyage-multimodal-3.5"));
  const AttachmentPtr png =
      std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
  // The length is spelled out because the data begins with a zero byte: a string built from the
  // bare literal would stop there and be empty. The image bytes above hold no zero and need no
  // length.
  const AttachmentPtr mp4 =
      std::make_shared<const Attachment>(std::string("\x00\x01", 2), "v.mp4", "video/mp4", "mp4");
  const AttachmentPtr image_url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/a.png"}, {"mime_type", "image/png"}});
  // Four parts make three contents: the text and the image share one tuple and so one vector,
  // while the video and the image URL get one each.
  std::vector<EMContent> input = {std::vector<EMContentPart>{std::string("a cat"), png}, mp4,
                                  image_url};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{1}, {2}, {3}}));
  server.verify();
}

TEST(VoyageEMInvokerWire, ContextualizedDocumentsAndChunksArePlacedByTheirIndexes) {
  ScriptedHttpServer server({expect("/v1/contextualizedembeddings", "context", "context")});
  auto options = options_for(server, "voyage-context-3");
  // With no input type the invoker sends null instead of leaving the key out, so the request
  // fixture must hold that null.
  options.input_type = std::nullopt;
  VoyageEMInvoker invoker(std::move(options));
  std::vector<EMContent> input = {"alpha", "beta"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{1.0}, {2.0}}));
  server.verify();
}

TEST(VoyageEMInvokerWire, Base64AnswersByDtype) {
  struct Case {
    std::string fixture;
    Json hyperparameters;
    Vector expected;
  };
  // The last two cases decode one and the same answer, so the requested output_dtype alone decides
  // how the bytes are read: the byte 0x80 is -128 as int8 and 128 as uint8, while 0 and 127 are
  // the same in both. With no output_dtype the values are read as floats.
  const std::vector<Case> cases = {
      {"base64", Json{{"encoding_format", "base64"}}, {0.5, -1.25}},
      {"int8_base64",
       Json{{"encoding_format", "base64"}, {"output_dtype", "int8"}},
       {-128, 0, 127}},
      {"int8_base64",
       Json{{"encoding_format", "base64"}, {"output_dtype", "uint8"}},
       {128, 0, 127}},
  };
  for (const auto& c : cases) {
    // Each case gets its own server with one scripted answer. No target or check is set, so only
    // the decoding is judged.
    ScriptedHttpServer server({{.response = answer(c.fixture)}});
    VoyageEMInvoker invoker(options_for(server));
    // A single content, not a list, gives back a single Vector.
    EXPECT_EQ(qorv_testing::run_loop(
                  invoker.invoke(EMContent("a"), std::optional<Json>(c.hyperparameters))),
              c.expected)
        << c.hyperparameters.dump();
  }
}

TEST(VoyageEMInvokerWire, RefusalsBeforeAnyRequest) {
  // The script is empty, and the last line of the test checks that nothing was received.
  ScriptedHttpServer server({});
  VoyageEMInvoker invoker(options_for(server, "voyage-3.5-lite"));
  const AttachmentPtr png = std::make_shared<const Attachment>("\x01", "p.png", "image/png", "png");
  try {
    qorv_testing::run_loop(invoker.invoke(EMContent(png)));
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    // Raised while formatting: it reaches the caller untranslated.
    EXPECT_STREQ(e.what(), "The 'voyage-3.5-lite' model does not support attachments.");
  }
  // One model for each of the three modes, since the refusal must hold whichever endpoint would be
  // used. Only a flag that is true is refused: the standard test sends false and succeeds.
  for (const auto& model : {"voyage-3.5", "voyage-multimodal-3", "voyage-context-3"}) {
    VoyageEMInvoker each(options_for(server, model));
    // Unlike the attachment error above, this one arrives as an invoker error with a provider
    // class.
    const auto error = qorv_testing::run_loop_error(
        each.invoke(EMContent("a"), Json{{"enable_auto_chunking", true}}));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    // The pointer is dereferenced next, so a null must end the test here.
    ASSERT_NE(invoker_error, nullptr) << model;
    EXPECT_EQ(invoker_error->class_name(), "ProviderInvalidArgsError");
    EXPECT_EQ(invoker_error->message(),
              "[VoyageEMInvoker] 'enable_auto_chunking' is not supported. Please chunk the content "
              "before "
              "invocation instead.");
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(VoyageEMInvokerWire, BadIndexesAndTheErrorTable) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
    std::size_t inputs = 1;
  };
  // The first four rows are 200 answers whose entries do not fit the inputs; an entry without an
  // index gives InvokerRuntimeError, the other three ProviderInternalError. In the rest the status
  // decides: 400 and 404 share one body, as do 500 and 503, yet each ends in a different class.
  std::vector<Case> cases = {
      {answer("unindexed"), "InvokerRuntimeError"},
      {answer("repeated_index"), "ProviderInternalError", 2},
      {answer("out_of_range"), "ProviderInternalError"},
      {answer("standard"), "ProviderInternalError", 2},  // three entries for two inputs
      {failed(400, "bad_request"), "ProviderInvalidArgsError"},
      {failed(401, "bad_key"), "ProviderAuthError"},
      {failed(403, "bad_key"), "ProviderAuthError"},
      {failed(404, "bad_request"), "ModelNotFoundError"},
      {failed(429, "rate_limit"), "ProviderRateLimitError"},
      {failed(500, "server"), "ProviderInternalError"},
      {failed(503, "server"), "ProviderOverloadedError"},
  };
  for (auto& c : cases) {
    ScriptedHttpServer server({{.response = c.response}});
    VoyageEMInvoker invoker(options_for(server));
    // Makes as many equal contents as the row asks for; only their number matters, as the request
    // body is not checked.
    std::vector<EMContent> input(c.inputs, EMContent("a"));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(input)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

TEST(VoyageEMInvokerWire, OverHttps) {
  // Must come before the call, as the client has to accept the test server's certificate. The
  // setting is for the whole process, not just this test.
  ASSERT_TRUE(qorv_testing::trust_loopback_process_wide());
  ScriptedHttpServer server({{.target = "/v1/embeddings", .response = answer("base64")}},
                            {.tls = true});
  VoyageEMInvoker invoker(options_for(server));
  EXPECT_EQ(
      qorv_testing::run_loop(invoker.invoke(EMContent("a"), Json{{"encoding_format", "base64"}})),
      (Vector{0.5, -1.25}));
  server.verify();
}

}  // namespace voyage_em_invoker_test

namespace voyage_em_invoker_test {

// The bodies the tests above expect are what the official client sends for the same calls
// (tests/tools/gen_em_client_golden.mjs), less what that client cannot send: the
// `enable_auto_chunking` hyperparameter the standard test passes, and an input type of none,
// which it leaves out where the invoker sends null.
TEST(VoyageEMInvokerWire, ExpectedBodiesAreTheOfficialClients) {
  // The other tests compare the invoker with the request fixtures; this one compares those
  // fixtures with the client's recorded bodies, so a fixture edited to suit the invoker alone
  // fails here.
  const Json golden = fixture_json("voyage/client_golden.json");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"standard", "/v1/embeddings"},
      {"multimodal", "/v1/multimodalembeddings"},
      {"context", "/v1/contextualizedembeddings"}};
  for (const auto& [name, path] : cases) {
    Json expected = fixture_json("voyage/" + name + ".request.json");
    expected.erase("enable_auto_chunking");
    // The loop header has no increment because erase already returns the next element; advancing
    // again would skip one or run past the end. Only top-level nulls are removed.
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->is_null() ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(expected, golden.at(name).at("body")) << name;
    EXPECT_EQ(golden.at(name).at("path"), path) << name;
  }
}

}  // namespace voyage_em_invoker_test
