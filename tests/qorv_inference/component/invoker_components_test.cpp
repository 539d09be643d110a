// The EM and DM components over real invokers against a loopback server: the component's
// name on the invoker's span, the caller's attributes left as they were, and the invoker's
// results and errors passed through.
#include "qorv_inference/component/dm_component.hpp"
#include "qorv_inference/component/em_component.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/span_capture.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace invoker_components_test {
namespace {

using qorv_core::Json;
using qorv_inference::component::DMComponent;
using qorv_inference::component::EMComponent;
using qorv_inference::schema::DMContent;
using qorv_inference::schema::DMQuestion;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The callers in these tests put "caller" under this same key, so a span that shows the
// component's name proves that its value replaced theirs.
constexpr const char* kComponentKey = "qorv.component.name";

// A missing attribute comes back as placeholder text, so the comparison fails readably instead of
// dereferencing null. A value that is not a string makes std::get throw.
std::string attribute(const qorv_support::trace::SpanData& span, const char* key) {
  const auto* value = span.attributes.find(key);
  return value ? std::get<std::string>(*value) : std::string("<absent>");
}

// ---- DM ----

class TriageComponent : public DMComponent {
 public:
  // The name is fixed here and handed to the base; label stands for the arguments a subclass adds,
  // which from_config forwards after the options.
  explicit TriageComponent(std::shared_ptr<qorv_inference::dm_invoker::BaseDMInvoker> invoker,
                           std::string label = "")
      : DMComponent("TriageComponent", std::move(invoker)), label(std::move(label)) {}
  std::string label;
};

// The inherited constructor still hands "TriageComponent" to the base, so a span that says
// "triage-v2" got its name from the virtual call.
class RenamedTriage : public TriageComponent {
 public:
  using TriageComponent::TriageComponent;
  std::string _get_trace_component_name() const override { return "triage-v2"; }
};

// The base_url sends the provider's requests to the loopback server; the client config goes along
// because the servers used with it run TLS.
qorv_inference::component::InvokerFromConfigOptions perplexity_at(const ScriptedHttpServer& server) {
  qorv_core::Kwargs config{{"model_kwargs", Json{{"base_url", server.url("")}}},
                           {"client_config", qorv_core::Value(qorv_testing::trusting_client_config())}};
  return {.model_id = std::string("perplexity/pplx-decider-v1-27b"),
          .credentials = qorv_core::Value(qorv_core::Secret("px-key")),
          .config = config};
}

TEST(DMComponent, ReportsItsClassNameAndPassesTheAnswerThrough) {
  const std::string answer = qorv_testing::fixture_body("perplexity/answers.json", "none");
  // One reply for each of the three invocations below, with the same body, so that the spans
  // differ through the components alone.
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, answer)},
                             {.response = ScriptedResponse::json(200, answer)},
                             {.response = ScriptedResponse::json(200, answer)}},
                            {.tls = true});
  auto triage = DMComponent::from_config<TriageComponent>(perplexity_at(server), "urgent-first");
  EXPECT_EQ(triage->label, "urgent-first");
  auto renamed = DMComponent::from_config<RenamedTriage>(perplexity_at(server));
  // Shares triage's invoker, yet its span must say "DMComponent": the name travels with the call
  // and does not stick to the invoker.
  DMComponent plain(triage->dm_invoker);
  qorv_inference::schema::OrderedMap<DMQuestion> questions = {{"a", DMQuestion::noul("A?")}};

  qorv_testing::SpanCapture spans;
  // The first key collides with the component's own and loses on the span; "team" does not collide
  // and must reach it.
  const Json callers = {{kComponentKey, "caller"}, {"team", "ops"}};
  const auto out = qorv_testing::run_loop(
      triage->_invoke_dm(DMContent("s"), questions, std::nullopt, std::optional<Json>(callers)));
  EXPECT_TRUE(out.duration.has_value());
  qorv_testing::run_loop(renamed->_invoke_dm(DMContent("s"), questions));
  qorv_testing::run_loop(plain._invoke_dm(DMContent("s"), questions));
  // The span's name joins the operation and the model name, without the "perplexity/" prefix of
  // the model id.
  const auto named = spans.named("decisions pplx-decider-v1-27b");
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(attribute(named[0], kComponentKey), "TriageComponent");
  EXPECT_EQ(attribute(named[0], "team"), "ops");
  EXPECT_EQ(attribute(named[1], kComponentKey), "triage-v2");
  EXPECT_EQ(attribute(named[2], kComponentKey), "DMComponent");
  EXPECT_EQ(callers[kComponentKey], "caller");
  server.verify();
}

TEST(DMComponent, TheInvokersErrorsReachTheCaller) {
  // No reply is scripted: the error has to come from the check on the empty question map.
  ScriptedHttpServer server({}, {.tls = true});
  auto component = DMComponent::from_config(perplexity_at(server));
  const std::exception_ptr error = qorv_testing::run_loop_error(
      component->_invoke_dm(DMContent("s"), qorv_inference::schema::OrderedMap<DMQuestion>{}));
  // Rethrown by hand because EXPECT_THROW checks the type but not the text; an exception of
  // another type escapes the catch and fails the test.
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "`questions` must contain at least one question.");
  }
  // An id that neither kind of component can use is refused by the factory itself, before there is
  // a component to call.
  EXPECT_THROW(DMComponent::from_config({.model_id = std::string("anthropic/claude")}),
               qorv_core::ValueError);
  EXPECT_THROW(EMComponent::from_config({.model_id = std::string("anthropic/claude")}),
               qorv_core::ValueError);
}

// ---- EM ----

std::string embeddings(const std::vector<Vector>& vectors) {
  // Each vector becomes one entry whose index is its position: {{1, 0}, {0, 2}} gives index 0 with
  // [1, 0] and index 1 with [0, 2]. The usage counts are fixed and do not follow the input.
  Json data = Json::array();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  }
  return Json{{"object", "list"}, {"data", data}, {"model", "m"},
              {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}}
      .dump();
}

class SearchComponent : public EMComponent {
 public:
  explicit SearchComponent(std::shared_ptr<qorv_inference::em_invoker::BaseEMInvoker> invoker,
                           int top_k = 1)
      : EMComponent("SearchComponent", std::move(invoker)), top_k(top_k) {}
  int top_k;
};

TEST(EMComponent, EmbedsWithItsNameAndScoresCandidatesInOrder) {
  // Replies in the order of the calls: one vector, a batch of three, then a 500 for the last call.
  ScriptedHttpServer server(
      {{.target = "/v1/embeddings", .response = ScriptedResponse::json(200, embeddings({{1, 0}}))},
       {.target = "/v1/embeddings",
        .response = ScriptedResponse::json(200, embeddings({{1, 0}, {0, 2}, {-3, 0}}))},
       {.target = "/v1/embeddings", .response = ScriptedResponse::json(500, "{}")}});
  // Built from a model id; the further argument reaches the subclass's constructor.
  auto built = EMComponent::from_config<SearchComponent>(
      {.model_id = "openai/" + server.url("/v1") + ":m",
       .credentials = qorv_core::Value(qorv_core::Secret("k"))},
      5);
  EXPECT_EQ(built->top_k, 5);
  SearchComponent& component = *built;
  qorv_testing::SpanCapture spans;
  const Json callers = {{kComponentKey, "caller"}};
  const Vector one = qorv_testing::run_loop(component._invoke_em(EMContent("a"), std::nullopt, std::optional<Json>(callers)));
  EXPECT_EQ(one, (Vector{1, 0}));
  std::vector<EMContent> texts = {"a", "b", "c"};
  const std::vector<Vector> many = qorv_testing::run_loop(component._invoke_em(std::move(texts)));
  ASSERT_EQ(many.size(), 3u);
  // Read before the failing call at the end, hence two spans.
  const auto named = spans.named("embeddings m");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(attribute(named[0], kComponentKey), "SearchComponent");
  EXPECT_EQ(attribute(named[1], kComponentKey), "SearchComponent");
  EXPECT_EQ(callers[kComponentKey], "caller");
  // The three texts travel in one request, in their given order, so the results can be matched to
  // them by position.
  EXPECT_EQ(Json::parse(server.received()[1].body)["input"], (Json{"a", "b", "c"}));

  // Cosine similarity, so length drops out: against (1, 0), the candidate (0, 2) gives 0 / 2 = 0
  // and (-3, 0) gives -3 / 3 = -1. The scores keep the candidates' order and are not sorted.
  const std::vector<double> scores = component._calculate_similarities(one, many);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_DOUBLE_EQ(scores[0], 1.0);
  EXPECT_DOUBLE_EQ(scores[1], 0.0);
  EXPECT_DOUBLE_EQ(scores[2], -1.0);
  EXPECT_EQ(component._calculate_similarities(one, {{0.5, 0.5}}).size(), 1u);
  EXPECT_TRUE(component._calculate_similarities(one, {}).empty());

  const std::exception_ptr error = qorv_testing::run_loop_error(component._invoke_em(EMContent("x")));
  EXPECT_THROW(std::rethrow_exception(error), qorv_inference::exceptions::BaseInvokerError);
}

}  // namespace
}  // namespace invoker_components_test
