/*
 * Exercises how a component class gets and uses its own language model request processor. Two
 * small components receive one through their constructor or through the mixin's static factories,
 * and the tests read back the held processor with its builder and invoker. A table then feeds
 * structured output to the parser and compares both the value returned and the warning logged. The
 * last tests call the free builder function directly and fix the order in which template errors
 * and model errors surface. Environment keys are set for a scope only, so construction depends on
 * no real credentials.
 */
#include "qorv_inference/request_processor/uses_lm_mixin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "qorv_inference/request_processor/build_lm_request_processor.hpp"
#include "tests/qorv_inference/request_processor/processor_fixture.hpp"
#include "tests/testing/scoped_env.hpp"

namespace uses_lm_mixin_test {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using qorv_inference::request_processor::AttributeError;
using qorv_inference::request_processor::build_lm_request_processor;
using qorv_inference::request_processor::FallbackLMRequestProcessor;
using qorv_inference::request_processor::LMRequestProcessor;
using qorv_inference::request_processor::UsesLM;
using qorv_inference::schema::LMOutput;
using qorv_testing::ScriptedHttpServer;
using request_processor_fixture::invoker_for;
using request_processor_fixture::prompt;

// Has an extra constructor argument, so the factories can be checked for forwarding it. It defines
// no `_logger`, which sends its parsing warnings to the mixin module's logger.
class Summarizer : public UsesLM<Summarizer> {
 public:
  explicit Summarizer(std::shared_ptr<LMRequestProcessor> processor, std::string style = "plain")
      : style(std::move(style)) {
    // The mixin stores a copy labelled with this class's name, so the caller's processor is left
    // as it was.
    set_lm_request_processor(processor);
  }
  virtual ~Summarizer() = default;
  virtual std::string class_name() const { return "Summarizer"; }
  std::string style;
};

// The counterpart with a logger of its own and a constructor that accepts a null processor.
class Classifier : public UsesLM<Classifier> {
 public:
  explicit Classifier(std::shared_ptr<LMRequestProcessor> processor) {
    // A null processor skips the setter, leaving the component with none. Reading it then raises
    // AttributeError, while parsing structured output still works.
    if (processor) set_lm_request_processor(processor);
  }
  std::string class_name() const { return "Classifier"; }
  // Receives the mixin's warnings instead of the module's logger.
  qorv_core::Logger _logger() const { return qorv_core::LoggerManager().get_logger("Classifier"); }
};

// Runs the callable and returns the text of the expected error class, so a test can compare the
// whole message. An exception of another class is not caught here and fails the test by escaping.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Reached only when nothing was thrown. The failure is recorded without stopping the test, and
  // the empty return value then fails the caller's comparison as well.
  ADD_FAILURE() << "no error of the expected class";
  return "";
}

TEST(UsesLM, EachComponentHoldsItsOwnBoundCopy) {
  ScriptedHttpServer server({});
  auto processor = std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server));
  Summarizer summarizer(processor);
  Classifier classifier(processor);
  EXPECT_EQ(summarizer.lm_request_processor()->_trace_component_name, "Summarizer");
  EXPECT_EQ(classifier.lm_request_processor()->_trace_component_name, "Classifier");
  // The components hold different objects from the one passed in, yet the next check shows the
  // invoker is shared rather than duplicated.
  EXPECT_NE(summarizer.lm_request_processor(), processor);
  EXPECT_EQ(summarizer.lm_request_processor()->lm_invoker, processor->lm_invoker);
  // Binding two components must not write a name into the shared original, otherwise the second
  // would overwrite the first.
  EXPECT_EQ(processor->_trace_component_name, std::nullopt);

  // The message names the concrete class, so it has to come from the component's own `class_name`.
  Classifier empty(nullptr);
  EXPECT_EQ(message_of<AttributeError>([&] { (void)empty.lm_request_processor(); }),
            "'Classifier' object has no attribute '_lm_request_processor'");
}

TEST(UsesLM, FactoriesBuildAFallbackProcessorBoundToTheClass) {
  ScriptedHttpServer server({});
  auto invoker = invoker_for(server);
  auto builder = prompt("q");
  const auto plain = Summarizer::from_lm_components(builder, invoker);
  // Even with no fallbacks given, the factory builds the fallback kind, here with an empty list.
  // The cast yields null for a plain processor, and the assertion below stops the test before it
  // is dereferenced.
  const auto* held =
      dynamic_cast<const FallbackLMRequestProcessor*>(plain->lm_request_processor().get());
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->_fallback_lmrp.empty());
  EXPECT_EQ(held->_trace_component_name, "Summarizer");
  EXPECT_EQ(held->prompt_builder, builder);
  EXPECT_EQ(held->lm_invoker, invoker);

  // From a processor only its builder and invoker carry over; the component's own arguments
  // follow the fallbacks.
  auto fallback = std::make_shared<LMRequestProcessor>(prompt("f"), invoker);
  // The source has one fallback and later gets the name "Other", so the checks can show that
  // neither reaches the new component.
  auto source = std::make_shared<FallbackLMRequestProcessor>(
      builder, invoker, std::vector<std::shared_ptr<LMRequestProcessor>>{fallback});
  // The empty braces are the new fallbacks, and "bullets" goes on to the constructor's `style`
  // parameter in place of its default "plain".
  const auto styled = Summarizer::from_lm_request_processor(
      source->with_trace_component_name("Other"), {}, std::string("bullets"));
  const auto* styled_held =
      dynamic_cast<const FallbackLMRequestProcessor*>(styled->lm_request_processor().get());
  ASSERT_NE(styled_held, nullptr);
  EXPECT_TRUE(styled_held->_fallback_lmrp.empty());
  EXPECT_EQ(styled_held->_trace_component_name, "Summarizer");
  EXPECT_EQ(styled->style, "bullets");
}

TEST(UsesLM, WithStructuredOutputBuildsTheTemplatesFirstThenTheInvoker) {
  // The template error comes before the model id is even parsed.
  EXPECT_EQ(message_of<qorv_core::ValueError>([] {
              (void)Summarizer::with_structured_output(
                  "not a model id",
                  qorv_inference::schema::RecordType{"Answer", Json::object(), nullptr});
            }),
            "At least one of `system_template` or `user_template` must be provided.");

  // Building the invoker needs a key in the environment, and a placeholder is enough because the
  // test only inspects the result and sends nothing.
  qorv_testing::ScopedEnv key("GROQ_API_KEY", "gsk-env");
  qorv_inference::schema::RecordType answer{"Answer", Json{{"title", "Answer"}, {"type", "object"}},
                                            nullptr};
  // An empty system template is accepted here because the user template has text; only leaving out
  // both is an error.
  const auto component =
      Summarizer::with_structured_output("groq/llama-3.1-8b-instant", answer, "", "{q}");
  const auto& invoker = component->lm_request_processor()->lm_invoker;
  // The optional must hold a value before the next line dereferences it to look for the record
  // alternative.
  ASSERT_TRUE(invoker->response_schema.has_value());
  const auto* record = std::get_if<qorv_inference::schema::RecordType>(&*invoker->response_schema);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "Answer");
  // Without a key the builder's error passes through.
  qorv_testing::ScopedEnv unset("GROQ_API_KEY", nullptr);
  EXPECT_EQ(message_of<qorv_core::ValueError>([&] {
              (void)Summarizer::with_structured_output("groq/llama-3.1-8b-instant", answer, "",
                                                       "{q}");
            }),
            "If credentials are not provided, the GROQ_API_KEY environment variable must be set.");
}

// A typed record, as opposed to a plain JSON mapping. The parser looks up its fields as
// attributes, so a miss is worded "Missing attribute" instead of "Missing key".
class Point final : public qorv_inference::schema::StructuredRecord {
 public:
  std::string type_name() const override { return "Point"; }
  Json to_json() const override { return Json{{"x", 3}, {"y", nullptr}}; }
};

TEST(UsesLM, StructuredOutputIsReadWithAFallbackAndAWarning) {
  // No processor is needed, because parsing works on the passed output alone.
  Classifier component(nullptr);
  LMOutput none;
  LMOutput empty_mapping;
  empty_mapping.add_structured(Json::object());
  LMOutput mapping;
  mapping.add_structured(Json{{"score", 7}});
  LMOutput record;
  record.add_structured(std::make_shared<const Point>());
  // Holds two structured outputs, with the wanted key only in the second. Only the first is read,
  // so looking up "score" falls back although 9 is present.
  LMOutput second_ignored;
  second_ignored.add_structured(std::vector<qorv_inference::schema::StructuredOutput>{
      Json{{"other", 1}}, Json{{"score", 9}}});

  struct Case {
    // Takes either a bare JSON value or a whole LMOutput, and the table uses both forms.
    qorv_inference::request_processor::StructuredOutputSource source;
    std::string key;
    Json expected;
    std::string warning;  // empty: none
  };
  const Json fb = "fb";
  // A key that is present with a null value counts as found: it returns null with no warning. An
  // empty mapping is worded by where it sits: passed bare it is a missing key, inside an LMOutput
  // it is missing structured output.
  const std::vector<Case> cases = {
      {Json{{"score", 1}}, "score", 1, ""},
      {Json{{"score", nullptr}}, "score", nullptr, ""},
      {Json::object(), "score", fb, "Missing key 'score' in LM output. Defaulting to 'fb'."},
      {none, "score", fb, "Missing structured output in LM output. Defaulting to 'fb'."},
      {empty_mapping, "score", fb, "Missing structured output in LM output. Defaulting to 'fb'."},
      {mapping, "score", 7, ""},
      {mapping, "grade", fb, "Missing key 'grade' in LM output. Defaulting to 'fb'."},
      {record, "x", 3, ""},
      {record, "z", fb, "Missing attribute 'z' in structured output. Defaulting to 'fb'."},
      {second_ignored, "score", fb, "Missing key 'score' in LM output. Defaulting to 'fb'."},
      {Json("just text"), "score", fb,
       "Invalid LM output type: <class 'str'>. Defaulting to 'fb'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.warning);
    // A new capture for each row keeps an earlier row's warning out of this row's list.
    qorv_core::LogCapture logs;
    EXPECT_EQ(component._parse_structured_output(c.source, c.key, fb), c.expected);
    const auto texts = logs.texts("Classifier", qorv_core::LogLevel::WARNING);
    if (c.warning.empty()) {
      EXPECT_TRUE(texts.empty());
    } else {
      // Requires exactly one warning with exactly this text, so a duplicate fails too.
      EXPECT_THAT(texts, ::testing::ElementsAre(c.warning));
    }
  }
  // Without a fallback every miss gives none; a class without a logger of its own warns on the
  // module's.
  Summarizer plain(std::make_shared<LMRequestProcessor>(prompt("q"), nullptr));
  qorv_core::LogCapture logs;
  EXPECT_EQ(plain._parse_structured_output(Json::object(), "score"), nullptr);
  EXPECT_THAT(
      logs.texts("qorv_inference.request_processor.uses_lm_mixin", qorv_core::LogLevel::WARNING),
      ::testing::ElementsAre("Missing key 'score' in LM output. Defaulting to None."));
}

// ---- build_lm_request_processor ----

TEST(BuildLMRequestProcessor, BuildsTheTemplatesThenTheInvoker) {
  // The key lets the Groq invoker be constructed; no request follows.
  qorv_testing::ScopedEnv key("GROQ_API_KEY", "gsk-env");
  const auto processor =
      build_lm_request_processor("groq/llama-3.1-8b-instant", {}, std::nullopt, "", "{query}");
  EXPECT_EQ(processor->class_name(), "LMRequestProcessor");
  EXPECT_EQ(processor->prompt_builder->system_template, "");
  EXPECT_EQ(processor->prompt_builder->user_template, "{query}");
  EXPECT_EQ(processor->lm_invoker->class_name(), "OpenAIChatCompletionsLMInvoker");
  EXPECT_EQ(processor->_trace_component_name, std::nullopt);

  // None and an empty mapping give the same builder; the builder's keywords reach it.
  const auto empty_kwargs = build_lm_request_processor("groq/llama-3.1-8b-instant", {},
                                                       std::nullopt, "", "{query}", Kwargs{});
  EXPECT_EQ(empty_kwargs->prompt_builder->key_defaults, processor->prompt_builder->key_defaults);
  // The three keywords reach the prompt builder: `key_defaults` fills in "role" when it isn't
  // supplied, and `use_jinja` selects the strategy class checked below.
  const auto jinja = build_lm_request_processor("groq/llama-3.1-8b-instant", {}, std::nullopt,
                                                "You are a {role}.", "{query}",
                                                Kwargs{{"key_defaults", Json{{"role", "pirate"}}},
                                                       {"use_jinja", Json(true)},
                                                       {"jinja_env", Json("restricted")}});
  EXPECT_EQ(jinja->prompt_builder->key_defaults, (Json{{"role", "pirate"}}));
  EXPECT_NE(
      dynamic_cast<const qorv_inference::prompt_builder::format_strategy::JinjaFormatStrategy*>(
          jinja->prompt_builder->strategy.get()),
      nullptr);

  // The configuration reaches the class's constructor.
  const auto configured = build_lm_request_processor(
      "groq/llama-3.1-8b-instant", {},
      Kwargs{{"thinking", Json(true)}, {"default_hyperparameters", Json{{"seed", 7}}}}, "", "q");
  // The two settings land in different members: `thinking` is turned into a settings object, while
  // `default_hyperparameters` becomes the invoker's `default_config`.
  EXPECT_TRUE(configured->lm_invoker->thinking.enabled);
  EXPECT_EQ(configured->lm_invoker->default_config, (Json{{"seed", 7}}));
}

TEST(BuildLMRequestProcessor, TemplateErrorsComeFirst) {
  // "nonsense" is no valid model id either, so getting the template message proves that templates
  // are checked first.
  EXPECT_EQ(message_of<qorv_core::ValueError>([] { build_lm_request_processor("nonsense"); }),
            "At least one of `system_template` or `user_template` must be provided.");
  // The user template arrives both as an argument and inside the keywords. The clash is a
  // TypeError, and it too comes before the bad model id is noticed.
  EXPECT_EQ(message_of<qorv_core::TypeError>([] {
              build_lm_request_processor("nonsense", {}, std::nullopt, "", "q",
                                         Kwargs{{"user_template", Json("again")}});
            }),
            "PromptBuilder() got multiple values for keyword argument 'user_template'");
  // Then the builder's own errors.
  EXPECT_THAT(message_of<qorv_core::ValueError>(
                  [] { build_lm_request_processor("cohere/embed", {}, std::nullopt, "", "q"); }),
              ::testing::StartsWith("Invalid model provider: 'cohere'."));
}

}  // namespace
}  // namespace uses_lm_mixin_test
