// The Hugging Face embedding invoker over the feature-extraction wire format.
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace huggingface_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::HuggingFaceEMInvoker;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// An endpoint URL as the model: requests go to it as they are.
HuggingFaceEMInvoker::Options options_for(const ScriptedHttpServer& server) {
  HuggingFaceEMInvoker::Options options;
  options.model_name = server.url("/embed");
  options.api_key = qorv_core::Secret("hf-token");
  return options;
}

// Each answer is a whole fixture file, named after the shape of its JSON.
ScriptedResponse answer(const std::string& name) {
  return ScriptedResponse::json(200, read_fixture("huggingface/" + name + ".json"));
}

// The endpoint takes one text per request, so three texts make three requests whose vectors must
// return in input order.
TEST(HuggingFaceEMInvokerWire, OneRequestPerTextPlacedByInput) {
  // Each answer names its text, so a vector in the wrong place shows.
  auto respond = [](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer hf-token");
    const Json body = Json::parse(r.body);
    // Exactly three keys: inputs, normalize and truncate. An extra field would show here.
    EXPECT_EQ(body.size(), 3u) << r.body;
    EXPECT_EQ(body.at("normalize"), true);
    const std::string text = body.at("inputs").get<std::string>();
    // The vector is the length of the text, so "bbb" gives {3}. The answer depends on the request
    // and not on its turn, so the test holds in whatever order the requests arrive.
    return ScriptedResponse::json(200, Json::array({static_cast<double>(text.size())}).dump());
  };
  // Three copies of one exchange, one per text.
  std::vector<qorv_testing::Exchange> script(
      3, {.method = "POST", .target = "/embed", .respond = respond});
  ScriptedHttpServer server(std::move(script));
  auto options = options_for(server);
  // The settings come from the constructor here; the next test passes the same ones with the call.
  options.default_hyperparameters = Json{{"normalize", true}, {"truncate", true}};
  HuggingFaceEMInvoker invoker(std::move(options));
  // With an endpoint as the model, the full URL becomes part of the model id.
  EXPECT_EQ(invoker.model_id(), "huggingface/" + server.url("/embed"));
  std::vector<EMContent> input = {"a", "bbb", "cc"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{1}, {3}, {2}}));
  server.verify();
  // No texts means an empty result, not an error. The three scripted exchanges are spent by now,
  // so no answer is left for a request.
  std::vector<EMContent> none;
  EXPECT_TRUE(qorv_testing::run_loop(invoker.invoke(std::move(none))).empty());
}

// The first two fixtures must give the same three numbers. The others are refused: a [3, 2]
// matrix, for one, is not averaged down to a single vector.
TEST(HuggingFaceEMInvokerWire, RequestBodyAndAnswerShapes) {
  struct Case {
    std::string fixture;
    std::optional<Vector> expected;  // none: refused, naming the shape
    std::string shape;
  };
  const std::vector<Case> cases = {
      {"vector", Vector{0.25, -0.5, 0.125}, ""},
      {"row", Vector{0.25, -0.5, 0.125}, ""},
      {"tokens", std::nullopt, "[3, 2]"},
      {"deep", std::nullopt, "[1, 1, 2]"},
      {"empty", std::nullopt, "[0]"},
  };
  // A fresh server and invoker per case, since each script holds a single answer.
  for (const auto& c : cases) {
    ScriptedHttpServer server(
        {{.check =
              [](const ReceivedRequest& r) {
                EXPECT_EQ(r.body,
                          fixture_json("huggingface/feature_extraction.request.json").dump());
              },
          .response = answer(c.fixture)}});
    HuggingFaceEMInvoker invoker(options_for(server));
    // The task has not been run yet; exactly one of the two branches below consumes it.
    auto task = invoker.invoke(EMContent("alpha"), Json{{"normalize", true}, {"truncate", true}});
    if (c.expected) {
      EXPECT_EQ(qorv_testing::run_loop(std::move(task)), *c.expected) << c.fixture;
      continue;
    }
    const auto error = qorv_testing::run_loop_error(std::move(task));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.fixture;
    // Not the API's shape: the invalid-response error, its cause naming the shape.
    EXPECT_EQ(invoker_error->class_name(), "InvokerRuntimeError");
    // A missing message becomes an empty string, so the check fails with readable output. The
    // semicolon in the search marks the end of the shape: "[0]" must be the complete shape.
    const std::string said = invoker_error->debug_info().value("original_message", "");
    EXPECT_NE(said.find("shape " + c.shape + ";"), std::string::npos) << said;
  }
}

// The id becomes part of a URL path, so anything that could alter the path is refused in the
// constructor: dot segments, empty segments, a third segment, an encoded slash, query and fragment
// marks, whitespace.
TEST(HuggingFaceEMInvokerWire, ModelIdsThatWouldWalkTheRouterPathAreRefused) {
  for (const std::string bad : {"owner/../model", "../model", "owner/.", "a//b", "/model", "model/",
                                "a/b/c", "a%2Fb", "a\\b", "a?b", "a#b", "a b", "", "a\tb"}) {
    HuggingFaceEMInvoker::Options options;
    options.model_name = bad;
    options.api_key = qorv_core::Secret("t");
    try {
      HuggingFaceEMInvoker invoker(std::move(options));
      ADD_FAILURE() << bad;
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid Hugging Face model id: ", 0), 0u) << bad;
    }
  }
  // One name or owner/name is accepted. Dots, dashes and underscores are fine inside a segment;
  // only a segment made of dots is refused.
  for (const std::string good : {"gpt2", "BAAI/bge-small-en-v1.5", "o_w-n.er/m.o_d-el"}) {
    HuggingFaceEMInvoker::Options options;
    options.model_name = good;
    options.api_key = qorv_core::Secret("t");
    HuggingFaceEMInvoker invoker(std::move(options));
    // The slash between owner and name stays a plain path separator and is not encoded.
    EXPECT_EQ(invoker.url(), "https://router.huggingface.co/hf-inference/models/" + good +
                                 "/pipeline/feature-extraction");
  }
}

TEST(HuggingFaceEMInvokerWire, KeyAndClientArguments) {
  {
    // Both sources are blank, and an empty key counts as not provided, in the option as in the
    // environment. The braces end this override before the test sets the variable again below.
    qorv_testing::ScopedEnv env("HF_TOKEN", "");
    HuggingFaceEMInvoker::Options options;
    options.model_name = "gpt2";
    options.api_key = qorv_core::Secret("");
    try {
      HuggingFaceEMInvoker invoker(std::move(options));
      FAIL();
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "If `api_key` is not provided, the `HF_TOKEN` environment variable must be "
                   "set.");
    }
  }
  HuggingFaceEMInvoker::Options options;
  options.model_name = "gpt2";
  options.api_key = qorv_core::Secret("t");
  // The token may only come in through api_key; a second one among the client arguments is an
  // error even though a key is present.
  options.model_kwargs = Json{{"token", "other"}};
  // Passed without std::move because options is changed and used again below.
  EXPECT_THROW(HuggingFaceEMInvoker{options}, qorv_core::TypeError);

  ScriptedHttpServer server({{.target = "/dedicated",
                              .check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.headers.get("Authorization").value_or(""),
                                              "Bearer from-env");
                                  },
                              .response = answer("vector")}});
  qorv_testing::ScopedEnv env("HF_TOKEN", "from-env");
  // With no key in the options the environment variable is used, as the header check confirms.
  options.api_key = std::nullopt;
  // base_url replaces the router address entirely: the request goes to /dedicated, with no model
  // name or pipeline path added.
  options.model_kwargs = Json{{"base_url", server.url("/dedicated")}};
  HuggingFaceEMInvoker invoker(std::move(options));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{0.25, -0.5, 0.125}));
  server.verify();
}

// All cases share one error body, so the status alone decides the class. Note that 500 and 503
// differ: the latter means overloaded.
TEST(HuggingFaceEMInvokerWire, FailedStatusesThroughTheCommonTranslation) {
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"},
      {404, "ModelNotFoundError"},       {429, "ProviderRateLimitError"},
      {500, "ProviderInternalError"},    {503, "ProviderOverloadedError"}};
  for (const auto& [status, error_class] : cases) {
    ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                    status, fixture_body("huggingface/errors.json", "failed"))}});
    HuggingFaceEMInvoker invoker(options_for(server));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("a")));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << status;
    EXPECT_EQ(invoker_error->class_name(), error_class) << status;
  }
}

TEST(HuggingFaceEMInvokerWire, OverHttpsAndAfterRelease) {
  // The options carry no HTTP client of their own, so trust in the test certificate has to be set
  // for the process before the first HTTPS call.
  ASSERT_TRUE(qorv_testing::trust_loopback_process_wide());
  ScriptedHttpServer server({{.target = "/embed", .response = answer("row")}}, {.tls = true});
  HuggingFaceEMInvoker invoker(options_for(server));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{0.25, -0.5, 0.125}));
  qorv_testing::run_loop(invoker.release_resources());
  // Releasing twice must be harmless, so callers need not track whether it was done.
  qorv_testing::run_loop(invoker.release_resources());
  // The closed client stays and refuses the next call without sending it.
  EXPECT_NE(
      exceptions::as_invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent("a")))),
      nullptr);
  // One request in all: the successful one from before the release.
  EXPECT_EQ(server.received().size(), 1u);
  server.verify();
}

// The body the tests above expect is what the official client sends for the same options
// (tests/tools/gen_em_client_golden.mjs): the options at the top, beside "inputs".
TEST(HuggingFaceEMInvokerWire, ExpectedBodyIsTheOfficialClients) {
  const Json golden = fixture_json("huggingface/client_golden.json").at("feature_extraction");
  // Ties the fixture to the recording, so editing the expected body alone makes this test fail.
  EXPECT_EQ(fixture_json("huggingface/feature_extraction.request.json"), golden.at("body"));
  EXPECT_EQ(golden.at("method"), "POST");
}

}  // namespace huggingface_em_invoker_test
