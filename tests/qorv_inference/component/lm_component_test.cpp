/*
 * Exercises how an LM component is built around one or several invokers and how a call moves
 * through them. Construction binds primaries and fallbacks to slots, attaches a slot's default
 * templates to invokers without a prompt builder, then checks the builder's variables against the
 * slot's contract. A call picks a slot and tries its primary, then its fallbacks in order, until
 * one answers or the last error is raised. Small component classes supply the different contracts,
 * and helpers compose the expected messages from an invoker's model id. Scripted replies are
 * consumed in order, so a script also states the expected sequence of requests.
 */
#include "qorv_inference/component/lm_component.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/component/generic_lm_component.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "tests/qorv_inference/request_processor/processor_fixture.hpp"
#include "tests/testing/span_capture.hpp"

namespace lm_component_test {
namespace {

using qorv_core::Json;
using qorv_inference::component::DEFAULT_SLOT;
using qorv_inference::component::GenericLMComponent;
using qorv_inference::component::LMComponent;
using qorv_inference::component::LMComponentAttributes;
using qorv_inference::component::LMComponentSlot;
using qorv_inference::component::LMFallbackArg;
using qorv_inference::component::LMFallbackMap;
using qorv_inference::component::LMInvokeOptions;
using qorv_inference::component::LMInvokerArg;
using qorv_inference::component::LMInvokerMap;
using qorv_inference::component::LMInvokerPtr;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::OrderedMap;
using qorv_testing::ScriptedHttpServer;
using request_processor_fixture::answer;
using request_processor_fixture::body_of;
using request_processor_fixture::failure;
using request_processor_fixture::invoker_for;
using request_processor_fixture::prompt;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kComponentKey = "qorv.component.name";

// A single-slot component whose contract asks for context and query.
class ContextQueryComponent : public LMComponent {
 public:
  // A function-local static, built on first use and returned by reference, so the constructor can
  // pass it to the base before the object itself exists. The other components here follow the same
  // pattern. The default user template covers query but not context, so a promptless invoker gets
  // a builder that fails this contract.
  static const LMComponentAttributes& class_attributes() {
    static const LMComponentAttributes attributes{.class_name = "ContextQueryComponent",
                                                  .prompt_vars = {"context", "query"},
                                                  .default_system_template = "",
                                                  .default_user_template = "{query}"};
    return attributes;
  }
  explicit ContextQueryComponent(LMInvokerArg invoker,
                                 std::optional<LMFallbackArg> fallbacks = std::nullopt)
      : LMComponent(class_attributes(), std::move(invoker), std::move(fallbacks)) {}
};

// A single-slot component without default templates.
class NoDefaultsComponent : public LMComponent {
 public:
  static const LMComponentAttributes& class_attributes() {
    // With no templates set there is nothing to build a default prompt from, so an invoker must
    // bring its own builder.
    static const LMComponentAttributes attributes{.class_name = "NoDefaultsComponent"};
    return attributes;
  }
  explicit NoDefaultsComponent(LMInvokerArg invoker,
                               std::optional<LMFallbackArg> fallbacks = std::nullopt)
      : LMComponent(class_attributes(), std::move(invoker), std::move(fallbacks)) {}
};

// The order of the entries shows: a message that lists the slots prints ['map', 'reduce'].
OrderedMap<LMComponentSlot> map_reduce_slots() {
  return {{"map", {.prompt_vars = {"text"}, .default_user_template = "Map: {text}"}},
          {"reduce", {.prompt_vars = {"parts"}, .default_user_template = "Reduce: {parts}"}}};
}

// Declares its own slots and none called "default", so a bare invoker or a bare list of fallbacks
// has no slot to go to.
class MapReduceComponent : public LMComponent {
 public:
  static const LMComponentAttributes& class_attributes() {
    static const LMComponentAttributes attributes{.class_name = "MapReduceComponent",
                                                  .lm_slots = map_reduce_slots()};
    return attributes;
  }
  explicit MapReduceComponent(LMInvokerArg invoker,
                              std::optional<LMFallbackArg> fallbacks = std::nullopt)
      : LMComponent(class_attributes(), std::move(invoker), std::move(fallbacks)) {}

 protected:
  // A tag that selects the protected constructor. Its trailing false leaves construction
  // unfinished, because a virtual hook called from a base constructor would not reach the
  // subclass's override. A subclass that takes this path must call finish_construction() in its
  // own constructor.
  struct Deferred {};
  MapReduceComponent(Deferred, LMInvokerArg invoker, std::optional<LMFallbackArg> fallbacks)
      : LMComponent(class_attributes(), std::move(invoker), std::move(fallbacks), false) {}
};

class EmptySlotsComponent : public LMComponent {
 public:
  static const LMComponentAttributes& class_attributes() {
    // A slot map that is present but empty, which is an error, unlike leaving lm_slots unset,
    // which gives the single default slot.
    static const LMComponentAttributes attributes{.class_name = "EmptySlotsComponent",
                                                  .lm_slots = OrderedMap<LMComponentSlot>{}};
    return attributes;
  }
  explicit EmptySlotsComponent(LMInvokerArg invoker,
                               std::optional<LMFallbackArg> fallbacks = std::nullopt)
      : LMComponent(class_attributes(), std::move(invoker), std::move(fallbacks)) {}
};

// Returns the message of the expected exception type. An exception of another type passes through
// and fails the test; no exception records a failure and returns an empty string.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // ADD_FAILURE and not FAIL, since FAIL returns from the function without a value and so does not
  // compile in one that returns a string.
  ADD_FAILURE() << "no error";
  return "";
}

// Changes the invoker it is given and returns the same pointer, so other holders of that invoker
// see the new builder too.
LMInvokerPtr with_prompt(LMInvokerPtr invoker, const std::string& user) {
  invoker->prompt().build(prompt(user));
  return invoker;
}

std::string model(const LMInvokerPtr& invoker) {
  return "'" + invoker->_model_id.to_log_string() + "'";
}

// ---- construction ----

TEST(LMComponentConstruction, RefusesWhatTheContractCannotServe) {
  // No replies are scripted, as the constructions below fail before there is anything to send.
  ScriptedHttpServer server({});
  // Makes a new invoker without a prompt builder on each call, so two uses in one case are two
  // distinct objects.
  const auto bare = [&] { return invoker_for(server, "m"); };
  // The construction is wrapped in a function so that it throws inside error_of and not while the
  // table is being filled.
  struct Case {
    const char* name;
    std::function<void()> construct;
    std::string message;
  };
  // These are held outside the table because a case needs the same object twice, or because its
  // message or a later check refers to the invoker.
  const LMInvokerPtr shared = bare();
  const LMInvokerPtr no_builder = bare();
  const LMInvokerPtr unused_for_context = bare();
  const std::vector<Case> cases = {
      {"no default templates, no builder", [&] { NoDefaultsComponent c(no_builder); },
       model(no_builder) + " requires a prompt builder."},
      {"default template misses a variable",
       [&] { ContextQueryComponent c(unused_for_context); },
       model(unused_for_context) + " prompt builder missing prompt vars: ['context']."},
      {"one promptless invoker for two slots",
       [&] { MapReduceComponent c(LMInvokerMap{{"map", shared}, {"reduce", shared}}); },
       "The same invoker object cannot be shared across slots that require default prompt "
       "building. Please pass a separate invoker instance per slot."},
      {"unknown slot reported before the missing one",
       [&] { MapReduceComponent c(LMInvokerMap{{"map", bare()}, {"summary", bare()}}); },
       "LM invoker contains unknown slots: ['summary']."},
      {"missing slots", [&] { MapReduceComponent c(LMInvokerMap{}); },
       "Missing LM invoker for required slots: ['map', 'reduce']."},
      {"fallback list on a class without a default slot",
       [&] {
         // A plain list counts as the fallbacks of the slot "default", which this class does not
         // declare, hence the name in the message although the caller never wrote it.
         MapReduceComponent c(LMInvokerMap{{"map", bare()}, {"reduce", bare()}},
                              LMFallbackArg(std::vector<LMInvokerPtr>{bare()}));
       },
       "Fallback invoker contains unknown slots: ['default']."},
      {"empty lm_slots", [&] { EmptySlotsComponent c(bare()); }, "'lm_slots' must not be empty."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<qorv_core::ValueError>(c.construct), c.message) << c.name;
  }
  // The builder made from the default template stays attached after the failure.
  ASSERT_TRUE(unused_for_context->prompt().prompt_builder);
  // This template provides query alone, which is why the message above lists 'context' and nothing
  // else.
  EXPECT_EQ(unused_for_context->prompt().prompt_builder->user_template, "{query}");
}

TEST(LMComponentConstruction, AttachesDefaultTemplatesAndFillsFallbackSlots) {
  ScriptedHttpServer server({});
  // LMComponent's own contract is empty: any invoker with a builder serves.
  LMComponent plain(with_prompt(invoker_for(server), "{anything}"));
  // With the fallbacks left out, a single-slot component reports an empty list, not a map keyed by
  // slot.
  EXPECT_TRUE(std::get<std::vector<LMInvokerPtr>>(plain.fallback_lms()).empty());
  // An empty contract asks for no variables but still for a builder, and this class has no default
  // template to make one from.
  EXPECT_EQ(error_of<qorv_core::ValueError>([&] { LMComponent c(invoker_for(server, "x")); }),
            "'openai-chat-completions/x' requires a prompt builder.");

  // A builder-holding invoker may serve several slots.
  const LMInvokerPtr shared = with_prompt(invoker_for(server), "{text} {parts}");
  // These two have no builder, so the constructor must give them the template of the slot they are
  // bound to, the fallback as well as the primary.
  const LMInvokerPtr map_primary = invoker_for(server, "map");
  const LMInvokerPtr fallback = invoker_for(server, "fallback");
  MapReduceComponent component(LMInvokerMap{{"map", map_primary}, {"reduce", shared}},
                               LMFallbackArg(LMFallbackMap{{"map", {fallback}}}));
  EXPECT_EQ(map_primary->prompt().prompt_builder->user_template, "Map: {text}");
  EXPECT_EQ(fallback->prompt().prompt_builder->user_template, "Map: {text}");
  // The caller named fallbacks for "map" alone; "reduce" is filled in with an empty list, so a
  // lookup by a declared slot finds an entry.
  const auto fallbacks = std::get<LMFallbackMap>(component.fallback_lms());
  ASSERT_EQ(fallbacks.size(), 2u);
  EXPECT_EQ(fallbacks.at("map").size(), 1u);
  EXPECT_TRUE(fallbacks.at("reduce").empty());
  // Pointer equality: the component keeps the caller's invoker object and not a copy of it.
  EXPECT_EQ(std::get<LMInvokerMap>(component.lm_invoker()).at("reduce"), shared);

  // A promptless invoker that is primary in map and fallback in reduce keeps the map
  // builder and is then measured against reduce's variables.
  const LMInvokerPtr both = invoker_for(server, "both");
  // The first binding attaches "Map: {text}". In reduce the invoker then counts as having a
  // builder, so no second template is attached, and {text} does not supply parts.
  EXPECT_EQ(error_of<qorv_core::ValueError>([&] {
              MapReduceComponent c(LMInvokerMap{{"map", both}, {"reduce", shared}},
                                   LMFallbackArg(LMFallbackMap{{"reduce", {both}}}));
            }),
            "'openai-chat-completions/both' prompt builder missing prompt vars: ['parts'].");
}

// A subclass that overrides a resolution hook finishes the construction itself.
class CountingComponent : public MapReduceComponent {
 public:
  // Takes the deferred path so that the base leaves validation undone until this class can take
  // part in it.
  CountingComponent(LMInvokerArg invoker, std::optional<LMFallbackArg> fallbacks)
      : MapReduceComponent(Deferred{}, std::move(invoker), std::move(fallbacks)) {
    // By now the members are initialised and virtual calls reach this class; run any earlier,
    // validation would bypass the override or write to a vector that does not exist yet.
    finish_construction();
  }
  // Mutable because the hook that appends to it is const.
  mutable std::vector<std::string> validated;

 protected:
  // Records before delegating, so an invoker that the base check refuses would be in the list as
  // well.
  void _validate_invoker(const LMInvokerPtr& invoker, std::string_view slot) const override {
    validated.push_back(std::string(slot) + ":" + *invoker->model_name());
    LMComponent::_validate_invoker(invoker, slot);
  }
};

TEST(LMComponentConstruction, PrimariesAreValidatedBeforeFallbacksThroughTheSubclassesHook) {
  ScriptedHttpServer server({});
  // The caller lists reduce before map, the reverse of the slot declaration. The expected order
  // starts with "reduce:r", so primaries are visited in the caller's order, and the fallbacks of
  // map come after both primaries.
  CountingComponent component(
      LMInvokerMap{{"reduce", invoker_for(server, "r")}, {"map", invoker_for(server, "m")}},
      LMFallbackArg(LMFallbackMap{{"map", {invoker_for(server, "m2"), invoker_for(server, "m3")}}}));
  EXPECT_THAT(component.validated, ElementsAre("reduce:r", "map:m", "map:m2", "map:m3"));
}

TEST(LMComponentConstruction, SlotRecordIsStrict) {
  EXPECT_EQ(LMComponentSlot::model_validate(Json{{"prompt_vars", {"a", "b"}}}).prompt_vars,
            (std::set<std::string>{"a", "b"}));
  // An unknown key is refused instead of ignored, and below a lone string is not taken for a set
  // with one name.
  EXPECT_THROW(LMComponentSlot::model_validate(Json{{"vars", Json::array()}}),
               qorv_core::ValueError);
  EXPECT_THROW(LMComponentSlot::model_validate(Json{{"prompt_vars", "query"}}),
               qorv_core::ValueError);
}

// ---- invocation and fallback ----

std::vector<std::string> warnings(const qorv_core::LogCapture& logs, const char* logger) {
  return logs.texts(logger, qorv_core::LogLevel::WARNING);
}

// The text is the same for the last candidate, when there is no next invoker to fall back to; the
// tests below expect it there too.
std::string fell_back(const LMInvokerPtr& invoker, const char* slot, const char* error) {
  return "Invoker " + model(invoker) + " failed for slot '" + slot + "' with " + error +
         ". Falling back to next invoker.";
}

TEST(LMComponentInvocation, FallsBackOnInvokerErrorsAndRaisesTheLast) {
  {
    // The primary uses up the 429 and the second invoker the answer. Two requests in total mean
    // that the primary did not retry.
    ScriptedHttpServer server({failure(429), answer("from fallback")});
    const LMInvokerPtr primary = invoker_for(server, "primary");
    const LMInvokerPtr second = invoker_for(server, "second");
    GenericLMComponent component(primary, LMFallbackArg(std::vector<LMInvokerPtr>{second}));
    qorv_core::LogCapture logs;
    const LMOutput out = qorv_testing::run_loop(component.invoke("Hi"));
    EXPECT_EQ(out.text(), "from fallback");
    // The warning goes to a logger named after the component class and gives the error's type, not
    // its message.
    EXPECT_THAT(warnings(logs, "GenericLMComponent"),
                ElementsAre(fell_back(primary, "default", "ProviderRateLimitError")));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    // The second request carries the fallback's own model name, and the prompt is formatted again
    // from its builder: "{query}" with "Hi" gives "Hi".
    EXPECT_EQ(body_of(received[1])["model"], "second");
    EXPECT_EQ(body_of(received[1])["messages"][0]["content"][0]["text"], "Hi");
  }
  {
    // Three failures: three warnings, the third candidate's error.
    ScriptedHttpServer server({failure(429), failure(500), failure(401)});
    // The statuses map to error types in order: 429 to the rate limit error, 500 to the internal
    // error, 401 to the authentication error. The call raises the last of them, and the earlier
    // two remain visible in the log alone.
    const LMInvokerPtr a = invoker_for(server, "a");
    const LMInvokerPtr b = invoker_for(server, "b");
    const LMInvokerPtr c = invoker_for(server, "c");
    GenericLMComponent component(a, LMFallbackArg(std::vector<LMInvokerPtr>{b, c}));
    qorv_core::LogCapture logs;
    const std::exception_ptr error = qorv_testing::run_loop_error(component.invoke("Hi"));
    EXPECT_THROW(std::rethrow_exception(error), qorv_inference::exceptions::ProviderAuthError);
    EXPECT_THAT(warnings(logs, "GenericLMComponent"),
                ElementsAre(fell_back(a, "default", "ProviderRateLimitError"),
                            fell_back(b, "default", "ProviderInternalError"),
                            fell_back(c, "default", "ProviderAuthError")));
  }
  {
    // A prompt error ends the call at once, unlogged, with no request made.
    ScriptedHttpServer server({});
    // Construction accepts this template because the contract asks for query, and additional
    // variables are not checked there. The call then has no value for "missing". The fallback,
    // which got the default template, could have served the call, so the empty request list shows
    // that it was not tried.
    GenericLMComponent component(with_prompt(invoker_for(server), "{query} {missing}"),
                                 LMFallbackArg(std::vector<LMInvokerPtr>{invoker_for(server)}));
    qorv_core::LogCapture logs;
    const std::exception_ptr error = qorv_testing::run_loop_error(component.invoke("Hi"));
    EXPECT_THROW(std::rethrow_exception(error), qorv_core::ValueError);
    EXPECT_TRUE(warnings(logs, "GenericLMComponent").empty());
    EXPECT_TRUE(server.received().empty());
  }
}

// A handler never sees two answers: once a failed candidate has reached the emitter, its error
// ends the call; a failure before any event still falls back.
TEST(LMComponentInvocation, ACandidateThatReachedTheHandlersIsNotFollowedByAnother) {
  // Both rounds script a good second reply, so the request count tells whether the fallback ran:
  // one after the cut stream, two after the refusal.
  for (bool cut_after_events : {true, false}) {
    SCOPED_TRACE(cut_after_events ? "cut after two deltas" : "refused before any event");
    ScriptedHttpServer server(
        {cut_after_events ? request_processor_fixture::streamed({"A-ok ", "B-ok "}, false)
                          : request_processor_fixture::failure(429),
         request_processor_fixture::streamed({"A-F ", "B-F "})});
    GenericLMComponent component(invoker_for(server, "primary"),
                                 LMFallbackArg(std::vector<LMInvokerPtr>{invoker_for(server, "b")}));
    // Declared inside the loop, as are the server and the component, so no event or reply carries
    // over from one round to the next.
    qorv_testing::EventRecorder recorder;
    LMInvokeOptions options;
    options.event_emitter = recorder.emitter();
    // Moved into the call in whichever branch runs; the next round makes a new one.
    Json prompt_kwargs{{"query", "Hi"}};
    if (cut_after_events) {
      const std::exception_ptr error =
          qorv_testing::run_loop_error(component._invoke_lm(std::move(prompt_kwargs), options));
      EXPECT_THROW(std::rethrow_exception(error), qorv_inference::exceptions::BaseInvokerError);
      EXPECT_EQ(server.received().size(), 1u);
    } else {
      const LMOutput out =
          qorv_testing::run_loop(component._invoke_lm(std::move(prompt_kwargs), options));
      // The text comes from the second candidate alone: "A-F " and "B-F " joined.
      EXPECT_EQ(out.text(), "A-F B-F ");
      EXPECT_EQ(server.received().size(), 2u);
    }
  }
}

TEST(LMComponentInvocation, ATimeOutWithoutFallbacksIsRaisedAfterOneWarning) {
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1/chat/completions",
                              .response = qorv_testing::ScriptedResponse::stall()}});
  // No retries and a short timeout, so the stalled reply ends the call quickly and after a single
  // attempt.
  qorv_core::Kwargs quick{{"retry_config", Json{{"max_retries", 0}, {"timeout", 0.3}}}};
  const LMInvokerPtr primary = invoker_for(server, "primary", quick);
  GenericLMComponent component(primary);
  qorv_core::LogCapture logs;
  const std::exception_ptr error = qorv_testing::run_loop_error(component.invoke("Hi"));
  EXPECT_THROW(std::rethrow_exception(error), qorv_core::TimeoutError);
  // One failed candidate, one warning, even though the fallback list is empty. The timeout is
  // treated like the provider errors: logged first, then raised.
  EXPECT_THAT(warnings(logs, "GenericLMComponent"),
              ElementsAre(fell_back(primary, "default", "TimeoutError")));
}

TEST(LMComponentInvocation, UnknownSlotAndTraceAttribution) {
  ScriptedHttpServer server({answer("mapped")});
  // One invoker per slot with its own model name, so the span found below also shows which slot's
  // invoker served the call.
  MapReduceComponent component(
      LMInvokerMap{{"map", invoker_for(server, "map")}, {"reduce", invoker_for(server, "reduce")}});
  // The slot name is checked before the prompt is formatted or an invoker is called: the empty
  // variables cause no complaint and the server sees no request.
  LMInvokeOptions summary;
  summary.slot = "summary";
  EXPECT_EQ(error_of<qorv_core::ValueError>([&] {
              qorv_testing::run_loop(component._invoke_lm(Json::object(), summary));
            }),
            "Unknown slot 'summary'. Known slots are: ['map', 'reduce'].");
  EXPECT_TRUE(server.received().empty());

  qorv_testing::SpanCapture spans;
  LMInvokeOptions options;
  options.slot = "map";
  options.trace_attributes = Json{{kComponentKey, "caller"}, {"team", "search"}};
  // Copied before the call, to be compared with the options afterwards: the component's name must
  // go into its own set of attributes and not into the caller's.
  const Json callers = options.trace_attributes;
  const LMOutput out = qorv_testing::run_loop(component._invoke_lm(Json{{"text", "t"}}, options));
  EXPECT_EQ(out.text(), "mapped");
  EXPECT_EQ(options.trace_attributes, callers);
  const auto span = spans.named("chat map");
  ASSERT_EQ(span.size(), 1u);
  // The component's name has replaced "caller" on the span, while "team", which does not collide,
  // is passed on.
  EXPECT_EQ(std::get<std::string>(*span[0].attributes.find(kComponentKey)), "MapReduceComponent");
  EXPECT_EQ(std::get<std::string>(*span[0].attributes.find("team")), "search");
}

TEST(LMComponentInvocation, StructuredOutputBecomesAMapping) {
  ScriptedHttpServer server({});
  GenericLMComponent component(invoker_for(server));
  LMOutput with_mapping;
  // A plain JSON object is already a mapping and comes back unchanged.
  with_mapping.add_structured(Json{{"a", 1}});
  EXPECT_EQ(component._parse_structured_output(with_mapping), (Json{{"a", 1}}));
  qorv_core::LogCapture logs;
  // An output without a structured part gives no value and a warning that prints it as None; it
  // does not throw.
  EXPECT_FALSE(component._parse_structured_output(LMOutput{}).has_value());
  EXPECT_THAT(warnings(logs, "GenericLMComponent"),
              ElementsAre("Failed to parse structured output: None"));
}

// A caller's record whose mapping form is no mapping, or whose conversion fails.
class ScalarRecord : public qorv_inference::schema::StructuredRecord {
 public:
  // The flag picks between the two ways to fail: true makes to_json throw, false makes it return a
  // number.
  explicit ScalarRecord(bool fails) : fails_(fails) {}
  std::string type_name() const override { return "Score"; }
  // 7 is valid JSON but not an object, so this conversion succeeds and the result is still no
  // mapping.
  Json to_json() const override {
    if (fails_) throw qorv_core::ValueError("cannot convert");
    return Json(7);
  }
  // Does not go through to_json, so the warning can describe the record even when its conversion
  // throws.
  std::string repr() const override { return fails_ ? "Score(broken)" : "Score(7)"; }

 private:
  bool fails_;
};

TEST(LMComponentInvocation, ARecordThatCannotConvertGivesNoneAfterAWarning) {
  ScriptedHttpServer server({});
  GenericLMComponent component(invoker_for(server));
  LMOutput scalar;
  scalar.add_structured(std::make_shared<const ScalarRecord>(false));
  LMOutput failing;
  failing.add_structured(std::make_shared<const ScalarRecord>(true));
  qorv_core::LogCapture logs;
  // Both kinds of failure end the same way. The ValueError thrown by the second record is caught
  // inside the parse and shows up as nothing more than a warning.
  EXPECT_FALSE(component._parse_structured_output(scalar).has_value());
  EXPECT_FALSE(component._parse_structured_output(failing).has_value());
  EXPECT_THAT(warnings(logs, "GenericLMComponent"),
              ElementsAre("Failed to parse structured output: Score(7)",
                          "Failed to parse structured output: Score(broken)"));
}

// ---- the generic component ----

TEST(GenericLMComponent, FromConfigCompletesTheTemplatesAndRunReachesInvoke) {
  // One reply for the pirate's run and one for the plain invoke; the later cases are expected to
  // throw and have none to use.
  ScriptedHttpServer server({answer("Arr"), answer("plain")});
  qorv_core::Kwargs config{{"client_config", qorv_core::Value(qorv_testing::trusting_client_config())}};
  // The endpoint is part of the model id, between the provider's prefix and the final colon with
  // the model name.
  const std::string model_id = "openai-chat-completions/" + server.url("/v1") + ":m";
  // Gives the system template alone; the missing user template is completed with the class's
  // default, "{query}".
  auto pirate = GenericLMComponent::from_config<GenericLMComponent>(
      {.model_id = model_id,
       .credentials = qorv_core::Value(Json("sk-test")),
       .config = config,
       .system_template = "Talk like a {role}."});
  const auto& builder = *std::get<LMInvokerPtr>(pirate->lm_invoker())->prompt().prompt_builder;
  EXPECT_EQ(builder.user_template, "{query}");
  // The union of both templates' variables: role from the system template, query from the default
  // user template.
  EXPECT_EQ(builder.prompt_key_set, (std::set<std::string>{"query", "role"}));
  // role is not a setting that run() knows, so it is passed on as a prompt variable and fills
  // "{role}".
  qorv_core::Kwargs run_kwargs{{"query", "Where?"}, {"role", "pirate"}};
  const qorv_core::Value result = qorv_testing::run_loop(pirate->run(std::move(run_kwargs)));
  EXPECT_EQ(result.object<const LMOutput>()->text(), "Arr");
  // The system message comes first and the user message second, each formatted from its own
  // template.
  Json body = body_of(server.received()[0]);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "Talk like a pirate.");
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "Where?");

  // Without templates the class's defaults are attached by the constructor; called on the
  // class, the factory makes that class.
  std::shared_ptr<GenericLMComponent> plain = GenericLMComponent::from_config(
      {.model_id = model_id, .credentials = qorv_core::Value(Json("sk-test")), .config = config});
  EXPECT_EQ(plain->_get_trace_component_name(), "GenericLMComponent");
  EXPECT_EQ(qorv_testing::run_loop(plain->invoke("Q")).text(), "plain");

  // Keyword arguments for the builder without a template are refused after the build.
  EXPECT_THAT(error_of<qorv_core::ValueError>([&] {
                GenericLMComponent::from_config<GenericLMComponent>(
                    {.model_id = model_id,
                     .credentials = qorv_core::Value(Json("sk-test")),
                     .config = config,
                     .prompt_builder_kwargs = qorv_core::Kwargs{{"use_jinja", true}}});
              }),
              HasSubstr(": Either system_template or user_template must be provided when "
                        "prompt_builder_kwargs is provided."));
  // A user template without the query fails the contract.
  EXPECT_THAT(error_of<qorv_core::ValueError>([&] {
                // A given user template replaces the default one, so "{query}" is gone and the
                // constructor's contract check fails.
                GenericLMComponent::from_config<GenericLMComponent>(
                    {.model_id = model_id,
                     .credentials = qorv_core::Value(Json("sk-test")),
                     .config = config,
                     .user_template = "{question}"});
              }),
              HasSubstr(" prompt builder missing prompt vars: ['query']."));
  // run() without the query, and with a slot that is not the default.
  EXPECT_THROW(qorv_testing::run_loop(plain->run(qorv_core::Kwargs{})), qorv_core::TypeError);
  // slot is read as a setting and not as a prompt variable. A generic component has the default
  // slot alone, so "other" is a ValueError, whereas the missing query above counts as a missing
  // argument and gives a TypeError.
  qorv_core::Kwargs wrong_slot{{"query", "Q"}, {"slot", "other"}};
  EXPECT_THROW(qorv_testing::run_loop(plain->run(std::move(wrong_slot))), qorv_core::ValueError);
}

TEST(GenericLMComponent, DeprecatedFactoriesWarnAndBuildTheCascade) {
  // The 429 goes to the primary, so the answer shows that the cascade reached the second invoker.
  ScriptedHttpServer server({failure(429), answer("second")});
  const LMInvokerPtr primary = invoker_for(server, "primary");
  // The fallback arrives with a prompt of its own; the prefixes "F: " and "P: " tell the two apart
  // in the request body.
  auto fallback = std::make_shared<qorv_inference::request_processor::LMRequestProcessor>(
      prompt("F: {query}"), invoker_for(server, "second"));
  qorv_core::LogCapture logs;
  auto component = GenericLMComponent::from_lm_components<GenericLMComponent>(
      prompt("P: {query}"), primary,
      std::vector<std::shared_ptr<qorv_inference::request_processor::LMRequestProcessor>>{fallback});
  // The deprecation is logged under the module's name, not the class's, so the logger differs from
  // the one in the fallback tests.
  EXPECT_THAT(warnings(logs, "qorv_inference.component.lm_component"),
              ElementsAre("from_lm_components is deprecated and will be removed in v0.8."));
  // The component holds copies: the caller's invoker keeps no builder.
  EXPECT_FALSE(primary->prompt().prompt_builder);
  EXPECT_EQ(qorv_testing::run_loop(component->invoke("q")).text(), "second");
  // The fallback used its own template: "F: {query}" with "q" gives "F: q", not "P: q".
  EXPECT_EQ(body_of(server.received()[1])["messages"][0]["content"][0]["text"], "F: q");

  // A new capture, so that the first factory's warning does not count here.
  qorv_core::LogCapture later;
  qorv_inference::request_processor::LMRequestProcessor processor(prompt("{query}"), primary);
  std::shared_ptr<GenericLMComponent> from_processor =
      GenericLMComponent::from_lm_request_processor(processor);
  EXPECT_THAT(warnings(later, "qorv_inference.component.lm_component"),
              ElementsAre("from_lm_request_processor is deprecated and will be removed in v0.8."));
  // A single processor holds one invoker, so the component made from it has nothing to fall back
  // to.
  EXPECT_TRUE(std::get<std::vector<LMInvokerPtr>>(from_processor->fallback_lms()).empty());
}

TEST(GenericLMComponent, RunPassesSettingsByNameAndTheRestAsPromptVariables) {
  ScriptedHttpServer server({answer("one"), answer("two")});
  const LMInvokerPtr invoker = invoker_for(server, "g");
  GenericLMComponent component(invoker);
  // Direct construction keeps the caller's object, in contrast to the deprecated factory, which
  // worked on copies.
  EXPECT_EQ(std::get<LMInvokerPtr>(component.lm_invoker()), invoker);
  EXPECT_EQ(component.main_name(), "invoke");
  qorv_testing::SpanCapture spans;
  qorv_core::LogCapture logs;
  // An unused prompt variable is ignored with the builder's warning; the call goes on.
  qorv_core::Kwargs kwargs{{"query", "Q"},
                           {"unused", "x"},
                           {"slot", "default"},
                           {"trace_attributes", Json{{"team", "t"}}},
                           {"hyperparameters", Json{{"temperature", 0.5}}},
                           {"history", qorv_core::Value(std::make_shared<const std::vector<
                                                            qorv_inference::schema::Message>>(
                                                            std::vector<qorv_inference::schema::Message>{
                                                                qorv_inference::schema::Message::user("Earlier"),
                                                                qorv_inference::schema::Message::assistant("Noted")}))}};
  // run() sorts the arguments by name: slot, trace_attributes, hyperparameters and history steer
  // the call, while query and unused go to the prompt builder.
  const qorv_core::Value out = qorv_testing::run_loop(component.run(std::move(kwargs)));
  EXPECT_EQ(out.object<const LMOutput>()->text(), "one");
  EXPECT_THAT(logs.texts("PromptBuilder", qorv_core::LogLevel::WARNING),
              ElementsAre(HasSubstr("Ignoring extra keys: ")));
  const Json body = body_of(server.received()[0]);
  // The hyperparameter lands at the top level of the request body.
  EXPECT_EQ(body["temperature"], 0.5);
  // History goes before the new prompt: "Earlier" is message 0, "Noted" is message 1, and the
  // query follows as message 2. The default contract adds no system message in front.
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "Earlier");
  EXPECT_EQ(body["messages"][2]["content"][0]["text"], "Q");
  const auto span = spans.named("chat g");
  ASSERT_EQ(span.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*span[0].attributes.find(kComponentKey)), "GenericLMComponent");
  EXPECT_EQ(std::get<std::string>(*span[0].attributes.find("team")), "t");
  // The direct call returns the serving invoker's output.
  EXPECT_EQ(qorv_testing::run_loop(component.invoke("again")).text(), "two");
}

}  // namespace
}  // namespace lm_component_test
