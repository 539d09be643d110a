// The OpenRouter decision-model invoker over the wire: routing preferences and request
// options in the body, images anywhere in the state, and OpenRouter's error translation.
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openrouter_dm_invoker_test {

using qorv_core::Json;
using qorv_inference::dm_invoker::OpenRouterDMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMInput;
using qorv_inference::schema::DMList;
using qorv_inference::schema::DMObject;
using qorv_inference::schema::DMOutput;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::NoulAnswer;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::fixture_body;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;

// The one successful reply of these tests; `sent_body` relies on its "refund" answer of 0.7 and
// its metadata.
std::string answer() {
  return read_fixture("openrouter_dm/refund.json");
}

// The base URL stops at `/api`; the invoker adds `/v1/systemone`, which gives the target scripted
// in `sent_body`.
OpenRouterDMInvoker::Options options_for(const ScriptedHttpServer& server) {
  OpenRouterDMInvoker::Options options;
  options.model_name = "typesafe/jev-1.13";
  options.api_key = qorv_core::Secret("or-key");
  options.model_kwargs = Json{{"base_url", server.url("/api")}};
  options.client_config = qorv_testing::trusting_client_config();
  return options;
}

// The body of the one request `invoke` sends, with `provider` and `hyperparameters`.
Json sent_body(std::optional<Json> provider, std::optional<Json> hyperparameters,
               DMContent state = DMContent("A customer requests a refund.")) {
  // Declared before the server whose callback writes to it by reference. It stays null if no
  // request arrives.
  Json body;
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/api/v1/systemone",
                              .check =
                                  [&body](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.headers.get("Authorization").value_or(""),
                                              "Bearer or-key");
                                    body = Json::parse(r.body);
                                  },
                              .response = ScriptedResponse::json(200, answer())}},
                            {.tls = true});
  auto options = options_for(server);
  // The provider belongs to the invoker's options, while the hyperparameters go with the single
  // call. Keeping the two apart lets the cases below set them against each other.
  options.provider = std::move(provider);
  OpenRouterDMInvoker invoker(std::move(options));
  const DMOutput out = qorv_testing::run_loop(invoker.invoke(
      std::move(state), {{"refund", DMQuestion::noul("Refund?")}}, std::move(hyperparameters)));
  // Answer and metadata are checked on every use of this helper, so the tests about the body also
  // show that the reply was still read correctly.
  EXPECT_EQ(std::get<NoulAnswer>(out.answers.at("refund")).noul, 0.7);
  EXPECT_EQ(out.metadata, (Json{{"provider", "typesafe"}, {"is_byok", true}}));
  server.verify();
  return body;
}

TEST(OpenRouterDMInvokerWire, RoutingPreferencesAndRequestOptionsTravelInTheBody) {
  struct Case {
    std::optional<Json> provider;
    std::optional<Json> hyperparameters;
    // Compared as a whole once the common fields are removed, so a field nobody expected fails the
    // case too.
    Json expected_extra;  // the fields after model, state and questions
  };
  // A name or a list of names is wrapped as `order`: "typesafe" becomes `{"order": ["typesafe"]}`.
  // An object is sent as it is, even when empty, and an empty list still yields an empty `order`;
  // without a provider the field is missing. In the last case the call's own `provider` replaces
  // the option entirely: the result has `only` and no leftover `order`.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, Json::object()},
      {Json("typesafe"), std::nullopt, {{"provider", {{"order", {"typesafe"}}}}}},
      {Json::array(), std::nullopt, {{"provider", {{"order", Json::array()}}}}},
      {Json::object(), std::nullopt, {{"provider", Json::object()}}},
      {Json::array({"a", "b"}),
       Json{{"seed", 3}},
       {{"provider", {{"order", {"a", "b"}}}}, {"seed", 3}}},
      {Json("typesafe"), Json{{"provider", {{"only", {"x"}}}}}, {{"provider", {{"only", {"x"}}}}}},
  };
  for (const auto& c : cases) {
    Json body = sent_body(c.provider, c.hyperparameters);
    EXPECT_EQ(body["model"], "typesafe/jev-1.13");
    EXPECT_EQ(body["state"], "A customer requests a refund.");
    // A question without criteria is sent with just its type and instructions, with no empty or
    // null criteria field.
    EXPECT_EQ(body["questions"],
              (Json{{"refund", {{"type", "noul"}, {"instructions", "Refund?"}}}}));
    // Already checked above, these three are taken out so that what remains is exactly the extra
    // part.
    body.erase("model");
    body.erase("state");
    body.erase("questions");
    EXPECT_EQ(body, c.expected_extra) << (c.provider ? c.provider->dump() : "none");
  }
}

TEST(OpenRouterDMInvokerWire, ImagesAnywhereInTheStateBecomeImageElements) {
  const AttachmentPtr png =
      std::make_shared<const Attachment>("\x01\x02\x03", "p.png", "image/png", "png");
  // The wire form of the image: its three bytes as a base64 data URL within a nested `image_url`
  // object.
  const Json part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AQID"}}}};
  // A state that is just an image has no container, so it is wrapped in a list of one.
  EXPECT_EQ(sent_body(std::nullopt, std::nullopt, DMContent(png))["state"], Json::array({part}));
  // Images sit two levels deep beside an integer, a boolean, a null, an inner list and a fraction.
  // The image alone is replaced, in place; structure and other values stay as they were, unlike
  // the OpenAI invoker, which flattens lists into parts.
  const DMContent nested = DMObject{
      {"note", "see photo"}, {"items", DMList{png, 2, true, nullptr, DMList{"x"}}}, {"n", 1.5}};
  EXPECT_EQ(sent_body(std::nullopt, std::nullopt, nested)["state"],
            (Json{{"note", "see photo"}, {"items", {part, 2, true, nullptr, {"x"}}}, {"n", 1.5}}));
}

TEST(OpenRouterDMInvokerWire, TheCallersInputIsLeftUnchanged) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, answer())}}, {.tls = true});
  auto options = options_for(server);
  // Provider and seed are both set so that the request needs fields from two sources, giving the
  // invoker a reason to merge into the hyperparameters.
  options.provider = Json("typesafe");
  OpenRouterDMInvoker invoker(std::move(options));
  // Calls `_invoke` with a ready input, because `invoke` takes the pieces separately and would
  // leave no input object to compare afterwards.
  const DMInput input{.state = DMContent("s"),
                      .questions = {{"refund", DMQuestion::noul("Refund?")}},
                      .hyperparameters = Json{{"seed", 1}}};
  const DMInput copy = input;
  (void)qorv_testing::run_loop(invoker._invoke(input));
  EXPECT_EQ(input, copy);
}

TEST(OpenRouterDMInvokerWire, ErrorsThroughTheTypeSafeAndOpenRouterStrategies) {
  struct Case {
    ScriptedResponse response;
    std::string error_class;
  };
  // Builds a reply from a status and an entry of the error fixture, so status and body can be
  // paired freely.
  const auto error = [](int status, const char* name) {
    return ScriptedResponse::json(status, fixture_body("openrouter_dm/errors.json", name));
  };
  // The class is not a matter of broad status groups: 401 is an authentication error, but the 403
  // for flagged input is an invalid-arguments error, and 402 has a billing class of its own.
  std::vector<Case> cases = {
      {error(401, "no_auth"), "ProviderAuthError"},
      {error(402, "no_credits"), "ProviderBillingError"},
      {error(429, "budget"), "ProviderRateLimitError"},
      {error(403, "flagged"), "ProviderInvalidArgsError"},
      {error(503, "down"), "ProviderOverloadedError"},
  };
  for (auto& c : cases) {
    ScriptedHttpServer server({{.response = c.response}}, {.tls = true});
    OpenRouterDMInvoker invoker(options_for(server));
    // Hides the `error` lambda inside the loop, which is harmless because the cases were built
    // before it.
    const auto error = qorv_testing::run_loop_error(
        invoker.invoke(DMContent("s"), {{"refund", DMQuestion::noul("Refund?")}}));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.error_class;
    EXPECT_EQ(invoker_error->class_name(), c.error_class);
  }
}

TEST(OpenRouterDMInvokerConstruction, IdentityKeyAndEndpoint) {
  ::unsetenv("OPENROUTER_API_KEY");
  // The variable is cleared first, as a key in the developer's environment would let the
  // construction below succeed.
  OpenRouterDMInvoker::Options none;
  none.model_name = "typesafe/jev-1.13";
  EXPECT_THROW(
      {
        try {
          // Passes a named object, not a moved one, so `none` can be reused with a key further
          // down. The inner catch checks the text and rethrows, since EXPECT_THROW by itself looks
          // at the type alone.
          OpenRouterDMInvoker invoker(none);
        } catch (const qorv_core::ValueError& e) {
          EXPECT_STREQ(e.what(),
                       "If `api_key` is not provided, the `OPENROUTER_API_KEY` environment "
                       "variable must be set.");
          throw;
        }
      },
      qorv_core::ValueError);
  ::setenv("OPENROUTER_API_KEY", "env-or", 1);
  // An empty key counts as not provided, so the environment variable set just above is used and
  // construction succeeds.
  none.api_key = qorv_core::Secret("");
  // Built while the variable is set; it is removed right after so that later tests in the process
  // do not inherit it.
  OpenRouterDMInvoker invoker(none);
  ::unsetenv("OPENROUTER_API_KEY");
  // The id is the provider, a slash and the full model name. The name has a slash of its own, so
  // the id has three segments and cannot be split at the last one.
  EXPECT_EQ(invoker.model_id(), "openrouter/typesafe/jev-1.13");
  EXPECT_EQ(invoker.model_name(), "typesafe/jev-1.13");
  EXPECT_EQ(invoker.model_provider(), "openrouter");
  // No base URL was given, so this is the default, and it appears in the client settings.
  EXPECT_EQ(invoker.client_kwargs()["base_url"], "https://openrouter.ai/api");
  // A key taken from the environment has to stay out of the dump just as an explicit one does.
  EXPECT_EQ(invoker.client_kwargs().dump().find("env-or"), std::string::npos);
  EXPECT_EQ(invoker._builtin_config, Json::object());
}

}  // namespace openrouter_dm_invoker_test
