// The Cohere embedding invoker over the v2 embed wire format.
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace cohere_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::CohereEMInvoker;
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

// The default model takes text only. Tests that send images pass a v3 or v4 name instead. The
// server has to be running first, since its address becomes the base URL.
CohereEMInvoker::Options options_for(const ScriptedHttpServer& server,
                                     std::string model = "embed-english-v2.0") {
  CohereEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = qorv_core::Secret("co-key");
  options.base_url = server.url("");
  return options;
}

// The three bytes encode to "AQID" in base64, which is the payload the v3 test expects in its data
// URL.
AttachmentPtr png() {
  return std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
}

ScriptedResponse answer(const std::string& name) {
  return ScriptedResponse::json(200, read_fixture("cohere/" + name + ".json"));
}

// All error bodies live in one fixture under a name, and the status is chosen separately, so the
// same "server" body can be sent with both 500 and 503.
ScriptedResponse failed(int status, const std::string& name) {
  return ScriptedResponse::json(status, fixture_body("cohere/errors.json", name));
}

// The cause an invoker error carries, as text.
std::string cause_text(const std::exception_ptr& error) {
  // Gives empty text when the error is not an invoker error or carries no cause, so a comparison
  // with an expected message then fails instead of crashing.
  const auto* invoker_error = exceptions::as_invoker_error(error);
  if (!invoker_error || !invoker_error->error()) return {};
  try {
    // An exception_ptr can only be read by throwing it again. A cause that does not derive from
    // std::exception would pass through the handler below.
    std::rethrow_exception(invoker_error->error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(CohereEMInvokerWire, TextsRequestHeadersAndTruncationWarning) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v2/embed",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer co-key");
              // Compares serialized text, so this is stricter than comparing parsed values:
              // spacing and number format in the body count as well.
              EXPECT_EQ(r.body, fixture_json("cohere/texts.request.json").dump());
            },
        .response = answer("texts")}});
  auto options = options_for(server);
  // Sets a default without `truncate`, which is the condition for the deprecation warning checked
  // below.
  options.default_hyperparameters = Json{{"embedding_types", {"float"}}};
  CohereEMInvoker invoker(std::move(options));
  EXPECT_EQ(invoker.model_id(), "cohere/embed-english-v2.0");
  EXPECT_FALSE(invoker._is_multimodal);
  // Opened after the constructor has run, so the single warning counted below comes from the
  // invoke call.
  qorv_core::LogCapture logs;
  std::vector<EMContent> input = {"alpha", "beta", "gamma"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}));
  const auto warnings = logs.texts("CohereEMInvoker", qorv_core::LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Auto truncation (END) is deprecated", 0), 0u);
  EXPECT_NE(warnings[0].find("\n  2. default_hyperparameters={'truncate': 'END'}\n"),
            std::string::npos);
  // The invoker's defaults are still what the caller gave: the automatic truncation is not written
  // back into them.
  EXPECT_EQ(invoker.default_hyperparameters, (Json{{"embedding_types", {"float"}}}));
  server.verify();
}

// A v4 model takes texts and images together, so three mixed items need one request, and the
// vectors come back in item order.
TEST(CohereEMInvokerWire, MixedItemsOnAV4ModelGoAsInputsInOrder) {
  ScriptedHttpServer server({{.target = "/v2/embed",
                              .check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.body,
                                              fixture_json("cohere/mixed_v4.request.json").dump());
                                  },
                              .response = answer("mixed_v4")}});
  auto options = options_for(server, "embed-v4.0");
  options.input_type = "search_query";
  CohereEMInvoker invoker(std::move(options));
  qorv_core::LogCapture logs;
  std::vector<EMContent> input = {"a cat", png(), "a dog"};
  // The constructor's input type wins over the caller's; a `truncate` silences the warning.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(
                std::move(input), Json{{"input_type", "classification"}, {"truncate", "END"}})),
            (std::vector<Vector>{{1}, {2}, {3}}));
  EXPECT_TRUE(logs.texts("CohereEMInvoker", qorv_core::LogLevel::WARNING).empty());
  server.verify();
}

TEST(CohereEMInvokerWire, MixedItemsOnAV3ModelGoOneRequestPerRunAndComeBackInInputOrder) {
  // Builds a check for one request of a run. The name and list are moved into the returned lambda
  // because it is called later, when the server receives the request and this helper has long
  // returned.
  auto field = [](std::string name, Json list) {
    return [name = std::move(name), list = std::move(list)](const ReceivedRequest& r) {
      const Json body = Json::parse(r.body);
      EXPECT_EQ(body.at(name), list);
      EXPECT_EQ(body.size(), 3u) << r.body;  // model, the one list, input_type
    };
  };
  // The input a, b, image, c splits wherever the kind changes: [a, b], [image], [c]. The last text
  // does not join the first run, so the script needs three answers in this order.
  ScriptedHttpServer server(
      {{.target = "/v2/embed",
        .check = field("texts", {"a", "b"}),
        .response = answer("run_texts")},
       {.target = "/v2/embed",
        .check = field("images", {"data:image/png;base64,AQID"}),
        .response = answer("run_image")},
       {.target = "/v2/embed", .check = field("texts", {"c"}), .response = answer("run_text")}});
  auto options = options_for(server, "embed-english-v3.0");
  // Set so that the size check above also proves a point: this config adds no field to the request
  // body.
  options.truncation_config = Json{{"max_length", 100}};
  CohereEMInvoker invoker(std::move(options));
  std::vector<EMContent> input = {"a", "b", png(), "c"};
  // Vectors 1 and 2 come from the first answer, 9 from the image and 3 from the last text, joined
  // in input order.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{1}, {2}, {9}, {3}}));
  server.verify();
}

TEST(CohereEMInvokerWire, ImagesAloneGoAsTheImagesList) {
  ScriptedHttpServer server({{.check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.body,
                                              fixture_json("cohere/images.request.json").dump());
                                  },
                              .response = answer("short")}});
  CohereEMInvoker invoker(options_for(server, "embed-english-v3.0"));
  // A single item, not wrapped in a list, gives back one Vector instead of a list of them.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent(png()))), (Vector{1}));
  server.verify();
}

TEST(CohereEMInvokerWire, RefusalsBeforeAnyRequest) {
  // Has no scripted answers. It only supplies an address and records whether anything arrived,
  // which the last line of the test checks.
  ScriptedHttpServer server({});
  {
    // Only the exact lower-case suffixes count.
    CohereEMInvoker invoker(options_for(server, "embed-V4.0"));
    // The refusal at invoke time arrives wrapped in an invoker error, so its message is read from
    // the cause.
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent(png())));
    ASSERT_NE(exceptions::as_invoker_error(error), nullptr);
    EXPECT_EQ(cause_text(error), "The 'embed-V4.0' model does not support attachments.");
  }
  auto options = options_for(server);
  // "query" is not an accepted input type, while "search_query" is, as the v4 test shows. The
  // constructor checks this and throws a plain ValueError, with no invoker error around it.
  options.input_type = "query";
  EXPECT_THROW(CohereEMInvoker{std::move(options)}, qorv_core::ValueError);
  EXPECT_TRUE(server.received().empty());
}

TEST(CohereEMInvokerWire, ArgumentsOfTheInvokerCannotComeASecondTime) {
  ScriptedHttpServer server({});
  {
    auto options = options_for(server);
    // options_for has already set api_key, so this is a second value for the same client argument.
    // It is refused while the invoker is being constructed, before there is any call to make.
    options.model_kwargs = Json{{"api_key", "other-key"}};
    try {
      CohereEMInvoker invoker(std::move(options));
      ADD_FAILURE() << "no TypeError";
    } catch (const qorv_core::TypeError& e) {
      EXPECT_STREQ(e.what(), "AsyncClientV2 got multiple values for keyword argument 'api_key'");
    }
  }
  CohereEMInvoker invoker(options_for(server));
  // The invoker fills these arguments itself, so a caller's hyperparameter of the same name is
  // refused, not merged. That holds for `images` too, although this input contains only text.
  for (const char* name : {"texts", "images", "model"}) {
    SCOPED_TRACE(name);
    std::vector<EMContent> input = {"a"};
    const auto error = qorv_testing::run_loop_error(
        invoker.invoke(std::move(input), Json{{name, Json::array({"b"})}}));
    ASSERT_NE(exceptions::as_invoker_error(error), nullptr);
    EXPECT_EQ(cause_text(error),
              std::string("embed() got multiple values for keyword argument '") + name + "'");
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(CohereEMInvokerWire, ShortAndMalformedAnswersAndTheErrorTable) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
  };
  // Neither status nor body decides the class alone. Two rows answer 400 and differ only in the
  // body, giving ProviderInvalidArgsError or ContextOverflowError. Two others share the "server"
  // body and differ only in status, 500 or 503.
  std::vector<Case> cases = {
      {answer("short"), "InvokerRuntimeError"},     // one vector for two texts
      {answer("no_float"), "InvokerRuntimeError"},  // no float embeddings at all
      {failed(400, "bad_request"), "ProviderInvalidArgsError"},
      {failed(401, "bad_key"), "ProviderAuthError"},
      {failed(429, "rate_limit"), "ProviderRateLimitError"},
      {failed(500, "server"), "ProviderInternalError"},
      {failed(503, "server"), "ProviderOverloadedError"},
      {failed(400, "too_long"), "ContextOverflowError"},
  };
  for (auto& c : cases) {
    ScriptedHttpServer server({{.response = c.response}});
    CohereEMInvoker invoker(options_for(server));
    // Two texts are needed for the "short" row: its one vector would be a complete answer to a
    // single text, as other tests here rely on.
    std::vector<EMContent> input = {"a", "b"};
    const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(input)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

TEST(CohereEMInvokerWire, KeyFromTheEnvironmentAndBaseUrlFromModelKwargsOverHttps) {
  // The server below speaks TLS on loopback, so the client has to trust it before connecting. The
  // setting applies to the whole process and is not undone here.
  ASSERT_TRUE(qorv_testing::trust_loopback_process_wide());
  ScriptedHttpServer server({{.target = "/v2/embed",
                              .check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.headers.get("Authorization").value_or(""),
                                              "Bearer from-env");
                                  },
                              .response = answer("short")}},
                            {.tls = true});
  // Set before the invoker is constructed, and options.api_key is left unset, so the key in the
  // request header can only come from this variable.
  qorv_testing::ScopedEnv env("COHERE_API_KEY", "from-env");
  CohereEMInvoker::Options options;
  options.model_name = "embed-english-v2.0";
  // base_url is allowed here because options.base_url is not set. Setting both would be the kind
  // of duplicate that is refused for api_key.
  options.model_kwargs = Json{{"timeout", 5}, {"base_url", server.url("")}};
  CohereEMInvoker invoker(std::move(options));
  // The caller's timeout of 5 does not survive: the invoker's own 30.0 replaces it, while base_url
  // passes through unchanged.
  EXPECT_EQ(invoker.client_kwargs, (Json{{"timeout", 30.0}, {"base_url", server.url("")}}));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{1}));
  server.verify();
}

}  // namespace cohere_em_invoker_test

namespace cohere_em_invoker_test {

// The bodies the tests above expect are what the official client sends for the same calls
// (tests/tools/gen_em_client_golden.mjs), so the invoker's requests are the client's.
TEST(CohereEMInvokerWire, ExpectedBodiesAreTheOfficialClients) {
  const Json golden = fixture_json("cohere/client_golden.json");
  // These are the three request fixtures the tests above compare whole bodies with. The v3 run
  // test spells out its expected lists inline, so it has no entry here.
  for (const char* name : {"texts", "mixed_v4", "images"}) {
    EXPECT_EQ(fixture_json(std::string("cohere/") + name + ".request.json"),
              golden.at(name).at("body"))
        << name;
    // The same path the scripted servers above name as their target, so the URL is tied to the
    // official client as well as the body.
    EXPECT_EQ(golden.at(name).at("path"), "/v2/embed") << name;
  }
}

}  // namespace cohere_em_invoker_test
