// The Bedrock embedding invoker over InvokeModel (and the control plane's inference-profile
// look-up), every request's SigV4 signature recomputed by the server.
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/aws_wire.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace bedrock_em_invoker_test {

using qorv_core::Json;
using qorv_core::Secret;
using qorv_inference::em_invoker::BedrockEMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScopedEnv;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;
namespace wire = qorv_testing::aws;
namespace bedrock = qorv_inference::em_invoker::schema::bedrock;

const wire::ExpectedSigner SIGNER{.access_key_id = "AKIDEMBEDTEST",
                                  .secret_access_key = "embed/secret",
                                  .region = "eu-west-1",
                                  .service = "bedrock"};
constexpr const char* PROFILE =
    "arn:aws:bedrock:eu-west-1:111122223333:application-inference-profile/prof1";
constexpr const char* PROFILE_SEGMENT =
    "arn%3Aaws%3Abedrock%3Aeu-west-1%3A111122223333%3Aapplication-inference-profile%2Fprof1";

struct CleanEnv {
  ScopedEnv bearer{"AWS_BEARER_TOKEN_BEDROCK", nullptr};
  ScopedEnv key{"AWS_ACCESS_KEY_ID", nullptr};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", nullptr};
  ScopedEnv token{"AWS_SESSION_TOKEN", nullptr};
};

BedrockEMInvoker::Options options_for(const ScriptedHttpServer& server, std::string model) {
  BedrockEMInvoker::Options o;
  o.model_name = std::move(model);
  o.access_key_id = Secret(SIGNER.access_key_id);
  o.secret_access_key = Secret(SIGNER.secret_access_key);
  o.region_name = SIGNER.region;
  o.model_kwargs = Json{{"endpoint_url", server.url("")}};
  o.control_plane_endpoint_url = server.url("");
  return o;
}

ScriptedResponse answer(const std::string& name) {
  return ScriptedResponse::json(200, fixture_body("bedrock_em/answers.json", name));
}

ScriptedResponse profile(const std::string& name) {
  return ScriptedResponse::json(200, fixture_body("bedrock_em/profiles.json", name));
}

ScriptedResponse failed(int status, const std::string& type, const std::string& name) {
  return ScriptedResponse::json(status, fixture_body("bedrock_em/errors.json", name),
                                {{"x-amzn-ErrorType", type + ":http://internal.amazon.com/"}});
}

// An InvokeModel request: signed for the caller's region under "bedrock", the JSON body
// described by its content type, any answer accepted.
void check_invoke(const ReceivedRequest& r, const Json& body) {
  EXPECT_EQ(wire::check_sigv4(r, SIGNER), "");
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.headers.get("Accept").value_or(""), "*/*");
  EXPECT_EQ(r.body, body.dump());
}

// What the official client sent for the same call (tests/tools/gen_cloud_em_client_golden.mjs).
Json golden(const std::string& name) {
  return fixture_json("bedrock_em/client_golden.json").at(name);
}

// The request matches the official client's: path, content type, accept and body.
void check_golden(const ReceivedRequest& r, const std::string& name) {
  const Json g = golden(name);
  EXPECT_EQ(r.method, g.at("method"));
  EXPECT_EQ(r.target, g.at("path"));
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), g.at("content_type"));
  EXPECT_EQ(r.headers.get("Accept").value_or(""), g.at("accept"));
  EXPECT_EQ(Json::parse(r.body), g.at("body"));
}

std::string invoke_path(const std::string& encoded_model) {
  return "/model/" + encoded_model + "/invoke";
}

AttachmentPtr png() {
  return std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
}

std::string cause_text(const std::exception_ptr& error) {
  const auto* invoker_error = exceptions::as_invoker_error(error);
  if (!invoker_error || !invoker_error->error()) return {};
  try {
    std::rethrow_exception(invoker_error->error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class BedrockEMInvokerWire : public ::testing::Test {
 protected:
  CleanEnv env_;
};

TEST_F(BedrockEMInvokerWire, CohereSendsOneBodyAndItsInputTypeFollowsTheInputForm) {
  const Json one = fixture_json("bedrock_em/cohere.request.json");
  const Json three = {{"texts", {"a", "b", "c"}}, {"truncate", "END"},
                      {"input_type", "search_document"}};
  const Json listed_one = {{"texts", {"Hi there!"}}, {"input_type", "search_document"}};
  const std::string path = invoke_path("cohere.embed-english-v3");
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = path,
        .check =
            [&](const ReceivedRequest& r) {
              check_invoke(r, one);
              check_golden(r, "cohere");
            },
        .response = answer("cohere_one")},
       {.method = "POST",
        .target = path,
        .check = [&](const ReceivedRequest& r) { check_invoke(r, three); },
        .response = answer("cohere_three")},
       {.method = "POST",
        .target = path,
        .check = [&](const ReceivedRequest& r) { check_invoke(r, listed_one); },
        .response = answer("cohere_one")}});
  auto options = options_for(server, "cohere.embed-english-v3");
  options.default_hyperparameters = Json{{"input_type", "classification"}};
  BedrockEMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker._model_type, bedrock::ModelType::COHERE);
  EXPECT_EQ(invoker.model_id(), "bedrock/cohere.embed-english-v3");

  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("Hi there!"))), (Vector{0.5, -0.25}));
  std::vector<EMContent> texts = {"a", "b", "c"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(
                std::move(texts), Json{{"truncate", "END"}, {"input_type", "search_query"}})),
            (std::vector<Vector>{{1.0}, {2.0}, {3.0}}));
  std::vector<EMContent> single_list = {"Hi there!"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(single_list))).size(), 1u);
  // The defaults the base copied are left as they were.
  EXPECT_EQ(invoker.default_hyperparameters, (Json{{"input_type", "classification"}}));
  server.verify();
}

TEST_F(BedrockEMInvokerWire, TitanSendsOneRequestPerTextInOrder) {
  std::vector<qorv_testing::Exchange> script;
  const std::vector<std::string> texts = {"first", "second", "third"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Json body = {{"inputText", texts[i]}, {"dimensions", 256}};
    script.push_back({.method = "POST",
                      .target = invoke_path("amazon.titan-embed-text-v2%3A0"),
                      .check =
                          [body, i](const ReceivedRequest& r) {
                            check_invoke(r, body);
                            if (i == 0) check_golden(r, "titan");
                          },
                      .response = answer("titan_" + std::to_string(i + 1))});
  }
  ScriptedHttpServer server(std::move(script));
  auto options = options_for(server, "amazon.titan-embed-text-v2:0");
  options.default_hyperparameters = Json{{"dimensions", 256}};
  BedrockEMInvoker invoker(std::move(options));
  std::vector<EMContent> input(texts.begin(), texts.end());
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}));
  // One after another: each request on the connection the one before it freed.
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : received) EXPECT_EQ(r.connection, received.front().connection);
  server.verify();
}

TEST_F(BedrockEMInvokerWire, MarengoSendsTextsAndImagesAsItemsAndKeepsItsInputType) {
  const std::string path = invoke_path("us.twelvelabs.marengo-embed-3-0-v1%3A0");
  ScriptedHttpServer server(
      {{.target = path,
        .check =
            [](const ReceivedRequest& r) {
              check_invoke(r, fixture_json("bedrock_em/marengo_text.request.json"));
            },
        .response = answer("marengo_1")},
       {.target = path,
        .check =
            [](const ReceivedRequest& r) {
              check_invoke(r, fixture_json("bedrock_em/marengo_image.request.json"));
            },
        .response = answer("marengo_2")}});
  BedrockEMInvoker invoker(options_for(server, "us.twelvelabs.marengo-embed-3-0-v1:0"));
  std::vector<EMContent> input = {"a cat", png()};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(
                std::move(input),
                Json{{"inputType", "video"}, {"embeddingOption", {"visual-text"}}})),
            (std::vector<Vector>{{7.0, 8.0}, {9.0, 10.0}}));
  server.verify();
}

TEST_F(BedrockEMInvokerWire, FamiliesByPrefixAndUnsupportedNamesAtConstruction) {
  ScriptedHttpServer server({});
  struct Case {
    std::string name;
    std::optional<bedrock::ModelType> type;
  };
  const std::vector<Case> cases = {
      {"cohere.embed-multilingual-v3", bedrock::ModelType::COHERE},
      {"amazon.titan-embed-image-v1", bedrock::ModelType::TITAN},
      {"us.twelvelabs.marengo-embed-2-7-v1:0", bedrock::ModelType::MARENGO},
      {"twelvelabs.marengo-embed-2-7-v1:0", std::nullopt},
      {"Cohere.embed-english-v3", std::nullopt},
      {"meta.llama3-8b-instruct-v1:0", std::nullopt},
      // Another partition's profile, or a system-defined one, is tested as a name.
      {"arn:aws-cn:bedrock:cn-north-1:1:application-inference-profile/p", std::nullopt},
      {"arn:aws:bedrock:us-east-1:1:inference-profile/us.amazon.titan-embed", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.type) {
      BedrockEMInvoker invoker(options_for(server, c.name));
      EXPECT_EQ(invoker._model_type, c.type) << c.name;
      continue;
    }
    try {
      BedrockEMInvoker invoker(options_for(server, c.name));
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve "
                "Labs Marengo embedding models. Unsupported model name: " +
                    c.name + ". ");
    }
  }
  EXPECT_TRUE(server.received().empty());
}

TEST_F(BedrockEMInvokerWire, AProfileIsLookedUpOnTheFirstCallOnlyAndItsArnStaysTheModelId) {
  const std::string path = std::string("/model/") + PROFILE_SEGMENT + "/invoke";
  ScriptedHttpServer server(
      {{.method = "GET",
        .target = std::string("/inference-profiles/") + PROFILE_SEGMENT,
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(wire::check_sigv4(r, SIGNER), ""); },
        .response = profile("titan")},
       {.method = "POST",
        .target = path,
        .check =
            [](const ReceivedRequest& r) {
              check_invoke(r, {{"inputText", "one"}});
              check_golden(r, "profile");
            },
        .response = answer("titan_1")},
       {.method = "POST", .target = path, .response = answer("titan_2")}});
  BedrockEMInvoker invoker(options_for(server, PROFILE));
  // Construction asks the service nothing.
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(invoker._model_type.has_value());
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("one"))), (Vector{0.1, 0.2}));
  EXPECT_EQ(invoker._model_type, bedrock::ModelType::TITAN);
  EXPECT_EQ(invoker._profile_model, "amazon.titan-embed-text-v2:0");
  EXPECT_EQ(invoker.model_name(), PROFILE);
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("two"))), (Vector{0.3, 0.4}));
  server.verify();
}

TEST_F(BedrockEMInvokerWire, ConcurrentFirstCallsShareOneLookUp) {
  const std::string path = std::string("/model/") + PROFILE_SEGMENT + "/invoke";
  ScriptedHttpServer server({{.method = "GET", .response = profile("titan")},
                             {.target = path, .response = answer("titan_1")},
                             {.target = path, .response = answer("titan_1")}});
  BedrockEMInvoker invoker(options_for(server, PROFILE));
  auto both = [&]() -> qorv_core::Task<std::size_t> {
    std::vector<qorv_core::Task<Vector>> calls;
    calls.push_back(invoker.invoke(EMContent("a")));
    calls.push_back(invoker.invoke(EMContent("b")));
    std::vector<Vector> got = co_await qorv_core::parallel_gather(std::move(calls));
    co_return got.size();
  };
  EXPECT_EQ(qorv_testing::run_loop(both()), 2u);
  std::size_t lookups = 0;
  for (const auto& r : server.received()) lookups += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(lookups, 1u);
  server.verify();
}

TEST_F(BedrockEMInvokerWire, ProfileAnswersWithoutAUsableModelAndFailedLookUps) {
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string error;  // the ValueError's text, or the invoker error's class
  };
  std::vector<Case> cases = {
      {"no models", profile("no_models"), "Inference profile has no associated models."},
      {"no modelArn", profile("no_model_arn"), "Inference profile has no associated models."},
      {"no slash", profile("no_slash"), "Inference profile has no associated models."},
      {"unsupported", profile("unsupported"),
       "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs "
       "Marengo embedding models. Unsupported model name: meta.llama3-8b-instruct-v1:0. "},
      {"denied", failed(403, "AccessDeniedException", "denied"), "ProviderAuthError"},
      {"missing", failed(404, "ResourceNotFoundException", "validation"), "ProviderInvalidArgsError"},
  };
  for (Case& c : cases) {
    // The failed look-up is not kept: the next call asks again.
    ScriptedHttpServer server({{.method = "GET", .response = c.response},
                               {.method = "GET", .response = profile("titan")},
                               {.method = "POST", .response = answer("titan_1")}});
    BedrockEMInvoker invoker(options_for(server, PROFILE));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("x")));
    if (const auto* invoker_error = exceptions::as_invoker_error(error)) {
      EXPECT_EQ(invoker_error->class_name(), c.error) << c.name;
    } else {
      EXPECT_EQ(error_text(error), c.error) << c.name;
    }
    EXPECT_FALSE(invoker._model_type.has_value()) << c.name;
    EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("x"))), (Vector{0.1, 0.2}))
        << c.name;
    server.verify();
  }
}

TEST_F(BedrockEMInvokerWire, MissingVectorsAndTheErrorTable) {
  struct Case {
    std::string model;
    std::vector<ScriptedResponse> responses;
    std::string error_class;
  };
  const std::string titan = "amazon.titan-embed-text-v2:0";
  const std::string marengo = "us.twelvelabs.marengo-embed-3-0-v1:0";
  std::vector<Case> cases = {
      // Answers that hold no vector for an item are never a success.
      // An answer without its vector member is not the API's shape.
      {titan, {answer("titan_1"), answer("titan_none")}, "InvokerRuntimeError"},
      {marengo, {answer("marengo_1"), answer("marengo_no_data")}, "InvokerRuntimeError"},
      {marengo, {answer("marengo_empty_data")}, "ProviderInternalError"},
      {marengo, {answer("marengo_no_embedding")}, "ProviderInternalError"},
      {"cohere.embed-english-v3", {answer("cohere_short")}, "ProviderInternalError"},
      {titan, {ScriptedResponse::text(200, "not json")}, "InvokerRuntimeError"},
      {titan, {failed(429, "ThrottlingException", "throttled")}, "ProviderRateLimitError"},
      {titan, {failed(400, "ValidationException", "validation")}, "ProviderInvalidArgsError"},
      {titan, {failed(403, "AccessDeniedException", "denied")}, "ProviderAuthError"},
      {titan, {failed(500, "InternalServerException", "server")}, "ProviderInternalError"},
  };
  for (Case& c : cases) {
    std::vector<qorv_testing::Exchange> script;
    for (auto& r : c.responses) script.push_back({.method = "POST", .response = std::move(r)});
    ScriptedHttpServer server(std::move(script));
    BedrockEMInvoker invoker(options_for(server, c.model));
    std::vector<EMContent> input = {"a", "b"};
    if (c.responses.size() == 1 && c.model != "cohere.embed-english-v3") input = {"a"};
    const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(input)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class << " " << error_text(error);
    EXPECT_EQ(invoker_error->class_name(), c.error_class) << error_text(error);
  }
}

TEST_F(BedrockEMInvokerWire, ItemsAFamilyCannotSendFailBeforeAnyRequest) {
  ScriptedHttpServer server({});
  struct Case {
    std::string model;
    AttachmentPtr item;
    std::string message;
  };
  const AttachmentPtr url = std::make_shared<const qorv_inference::schema::attachment::URLAttachment>(
      Json{{"url", "https://example.com/cat.png"}, {"mime_type", "image/png"}});
  const std::vector<Case> cases = {
      {"amazon.titan-embed-text-v2:0", png(),
       "The 'amazon.titan-embed-text-v2:0' model does not support attachments."},
      {"cohere.embed-english-v3", png(),
       "The 'cohere.embed-english-v3' model does not support attachments."},
      {"us.twelvelabs.marengo-embed-3-0-v1:0", url, "`URLAttachment` is not supported."},
  };
  for (const Case& c : cases) {
    BedrockEMInvoker invoker(options_for(server, c.model));
    std::vector<EMContent> input = {"fine", c.item};
    const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(input)));
    ASSERT_NE(exceptions::as_invoker_error(error), nullptr) << c.model;
    EXPECT_EQ(cause_text(error), c.message);
  }
  EXPECT_TRUE(server.received().empty());
}

TEST_F(BedrockEMInvokerWire, ATupleIsTwoItemsFusedByTheBase) {
  const std::string path = invoke_path("amazon.titan-embed-text-v2%3A0");
  ScriptedHttpServer server({{.target = path,
                              .check =
                                  [](const ReceivedRequest& r) {
                                    check_invoke(r, {{"inputText", "left"}});
                                  },
                              .response = answer("titan_1")},
                             {.target = path,
                              .check =
                                  [](const ReceivedRequest& r) {
                                    check_invoke(r, {{"inputText", "right"}});
                                  },
                              .response = answer("titan_3")}});
  auto options = options_for(server, "amazon.titan-embed-text-v2:0");
  options.vector_fuser = std::string("average");
  BedrockEMInvoker invoker(std::move(options));
  EMContent pair = std::vector<qorv_inference::schema::EMContentPart>{std::string("left"),
                                                                       std::string("right")};
  const Vector fused = qorv_testing::run_loop(invoker.invoke(std::move(pair)));
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_DOUBLE_EQ(fused[0], 0.3);
  EXPECT_DOUBLE_EQ(fused[1], 0.4);
  server.verify();
}

TEST_F(BedrockEMInvokerWire, ClientKwargsKeepTheRegionAndServiceAndRefuseUnknownArguments) {
  ScriptedHttpServer server({});
  auto options = options_for(server, "amazon.titan-embed-text-v2:0");
  Json kwargs = {{"endpoint_url", server.url("")},
                 {"region_name", "us-west-2"},
                 {"service_name", "s3"}};
  options.model_kwargs = kwargs;
  BedrockEMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker.client_kwargs(), (Json{{"endpoint_url", server.url("")},
                                           {"region_name", "eu-west-1"},
                                           {"service_name", "bedrock-runtime"}}));
  auto bad = options_for(server, "amazon.titan-embed-text-v2:0");
  bad.model_kwargs = Json{{"verify", false}};
  EXPECT_THROW(BedrockEMInvoker{std::move(bad)}, qorv_core::TypeError);
}

// The keys and session token of `model_kwargs` are sent (signed) but never shown:
// client_kwargs() holds fingerprints in their place.
TEST_F(BedrockEMInvokerWire, ClientKwargsShowNoKeyOrSessionToken) {
  const wire::ExpectedSigner kwargs_signer{.access_key_id = "AKIDEMKWARGS",
                                           .secret_access_key = "secret-hidden-key",
                                           .region = SIGNER.region,
                                           .service = "bedrock"};
  ScriptedHttpServer server({{.method = "POST",
                              .target = invoke_path("amazon.titan-embed-text-v2%3A0"),
                              .check =
                                  [&kwargs_signer](const ReceivedRequest& r) {
                                    EXPECT_EQ(wire::check_sigv4(r, kwargs_signer), "");
                                    EXPECT_EQ(r.headers.get("x-amz-security-token"),
                                              "tok-hidden-session");
                                  },
                              .response = answer("titan_1")}});
  auto options = options_for(server, "amazon.titan-embed-text-v2:0");
  options.access_key_id.reset();
  options.secret_access_key.reset();
  options.model_kwargs = Json{{"endpoint_url", server.url("")},
                              {"aws_access_key_id", "AKIDEMKWARGS"},
                              {"aws_secret_access_key", "secret-hidden-key"},
                              {"aws_session_token", "tok-hidden-session"}};
  BedrockEMInvoker invoker(std::move(options));
  const std::string shown = invoker.client_kwargs().dump();
  for (const char* secret : {"AKIDEMKWARGS", "secret-hidden-key", "tok-hidden-session"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  EXPECT_EQ(invoker.client_kwargs().value("aws_session_token", "").rfind("sha256:", 0), 0u)
      << shown;
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent(std::string("first")))),
            (Vector{0.1, 0.2}));
  server.verify();
}

// Each call's client comes from its invoker's own factory, which keeps what it built only
// while the keys resolve to the same ones: keys of the environment changed between two calls
// sign the second, their loss fails the next call before anything is sent, and an invoker of
// another region signs for that region in between.
TEST_F(BedrockEMInvokerWire, EachCallSignsWithTheKeysOfItsTimeAndTheRegionOfItsInvoker) {
  const wire::ExpectedSigner first{.access_key_id = "AKIDENVFIRST",
                                   .secret_access_key = "env/first",
                                   .region = SIGNER.region,
                                   .service = "bedrock"};
  const wire::ExpectedSigner second{.access_key_id = "AKIDENVSECOND",
                                    .secret_access_key = "env/second",
                                    .region = SIGNER.region,
                                    .service = "bedrock"};
  const wire::ExpectedSigner west{.access_key_id = SIGNER.access_key_id,
                                  .secret_access_key = SIGNER.secret_access_key,
                                  .region = "us-west-2",
                                  .service = "bedrock"};
  std::vector<std::string> signers;
  auto signed_by = [&signers](const wire::ExpectedSigner& signer) {
    return qorv_testing::Exchange{
        .method = "POST",
        .target = invoke_path("amazon.titan-embed-text-v2%3A0"),
        .check =
            [&signers, signer](const ReceivedRequest& r) {
              EXPECT_EQ(wire::check_sigv4(r, signer), "");
              signers.push_back(signer.access_key_id + "@" + signer.region);
            },
        .response = answer("titan_1")};
  };
  ScriptedHttpServer server({signed_by(first), signed_by(west), signed_by(second)});
  auto env_options = options_for(server, "amazon.titan-embed-text-v2:0");
  env_options.access_key_id.reset();
  env_options.secret_access_key.reset();
  BedrockEMInvoker from_env(std::move(env_options));
  auto west_options = options_for(server, "amazon.titan-embed-text-v2:0");
  west_options.region_name = west.region;
  BedrockEMInvoker other(std::move(west_options));
  const Vector expected = {0.1, 0.2};
  {
    ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIDENVFIRST");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "env/first");
    EXPECT_EQ(qorv_testing::run_loop(from_env.invoke(EMContent("a"))), expected);
    EXPECT_EQ(qorv_testing::run_loop(other.invoke(EMContent("b"))), expected);
  }
  {
    ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIDENVSECOND");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "env/second");
    EXPECT_EQ(qorv_testing::run_loop(from_env.invoke(EMContent("c"))), expected);
  }
  const auto error = qorv_testing::run_loop_error(from_env.invoke(EMContent("d")));
  const auto* invoker_error = exceptions::as_invoker_error(error);
  ASSERT_NE(invoker_error, nullptr) << error_text(error);
  EXPECT_EQ(invoker_error->class_name(), "ProviderAuthError");
  EXPECT_NE(cause_text(error).find("Unable to locate credentials"), std::string::npos)
      << cause_text(error);
  server.verify();
  EXPECT_EQ(signers, (std::vector<std::string>{"AKIDENVFIRST@eu-west-1", "AKIDEMBEDTEST@us-west-2",
                                               "AKIDENVSECOND@eu-west-1"}));
}

TEST_F(BedrockEMInvokerWire, SignedOverTls) {
  ASSERT_TRUE(qorv_testing::trust_loopback_process_wide());
  ScriptedHttpServer server(
      {{.target = invoke_path("amazon.titan-embed-text-v2%3A0"),
        .check = [](const ReceivedRequest& r) { check_invoke(r, {{"inputText", "secure"}}); },
        .response = answer("titan_1")}},
      {.tls = true});
  BedrockEMInvoker invoker(options_for(server, "amazon.titan-embed-text-v2:0"));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("secure"))), (Vector{0.1, 0.2}));
  server.verify();
}

}  // namespace bedrock_em_invoker_test
