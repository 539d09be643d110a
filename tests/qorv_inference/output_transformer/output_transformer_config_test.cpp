/*
 * Turns the accepted ways of naming an output transformer into configuration records, and the
 * records into live transformers and chains. A form passes through from_config, which separates
 * the type from the arguments, and then through build, where the arguments meet the transformer's
 * constructor. Many errors therefore surface only at build, and the tests check which exception
 * type and text a caller gets. The last test covers the older build_output_transformer function,
 * which goes straight from a type to a transformer and supports only some of the types.
 */
#include "qorv_inference/output_transformer/output_transformer_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/output_transformer.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/qorv_inference/output_transformer/transformer_testing.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::output_transformer {
namespace {

using namespace transformer_test;
using qorv_core::Json;
using qorv_core::Kwargs;
using schema::OutputTransformerType;

using qorv_testing::error_of;

// Covers plain text, the enum value, a Json string and a mapping, which must all lead to the same
// record, then mappings with arguments and inputs that name no valid type.
TEST(OutputTransformerConfig, FromConfigForms) {
  for (const OutputTransformer& form :
       {OutputTransformer("json"), OutputTransformer(OutputTransformerType::JSON),
        OutputTransformer(Json("json")), OutputTransformer(Json{{"type", "json"}})}) {
    const auto config = OutputTransformerConfig::from_config(form);
    EXPECT_EQ(config.type, OutputTransformerType::JSON);
    EXPECT_TRUE(config.kwargs.empty());
  }
  const Json mapping = {{"type", "validation"}, {"output_types", {"text"}}};
  const auto validation = OutputTransformerConfig::from_config(mapping);
  EXPECT_EQ(validation.type, OutputTransformerType::VALIDATION);
  // The mapping has two keys and one argument remains: "type" selects the transformer and is not
  // passed on to its constructor.
  EXPECT_EQ(validation.kwargs.size(), 1u);
  EXPECT_TRUE(validation.kwargs.contains("output_types"));
  // The caller's mapping still has its "type" key, so taking the key out of the arguments must not
  // touch the original.
  EXPECT_TRUE(mapping.contains("type"));
  // From data the list names a set.
  auto built = std::dynamic_pointer_cast<ValidationOutputTransformer>(validation.build());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->output_types, std::set<std::string>{"text"});
  // No mode was given, so the constructor's default applies.
  EXPECT_EQ(built->mode, schema::ValidationOutputMode::ALL);

  // An empty mapping and one that holds only arguments fail alike: without "type" the arguments
  // are not used to guess one.
  for (const Json& missing : {Json::object(), Json{{"output_types", {"text"}}}}) {
    EXPECT_EQ(
        error_of<qorv_core::ValueError>([&] { OutputTransformerConfig::from_config(missing); }),
        "Missing the 'type' key in the output transformer configuration.");
  }
  // Names are matched exactly. "JSON" is how the enumerator is spelled in code, while the accepted
  // value is "json"; "text" is a type of output item and not of transformer.
  for (const char* bad : {"JSON", "", "text"}) {
    EXPECT_THROW(OutputTransformerConfig::from_config(bad), qorv_core::ValueError) << bad;
  }
  const auto record = OutputTransformerConfig::think_tag();
  EXPECT_EQ(OutputTransformerConfig::from_config(record).type, OutputTransformerType::THINK_TAG);

  // A record's own mapping form is not a flat configuration.
  const auto nested =
      OutputTransformerConfig::from_config(OutputTransformerConfig::json().to_json());
  // to_json writes the arguments under a "kwargs" key, whereas from_config reads every key beside
  // "type" as an argument. The nested mapping thus turns into one argument named "kwargs".
  EXPECT_TRUE(nested.kwargs.contains("kwargs"));
  // from_config accepted the record without complaint; the unknown argument is found only when the
  // constructor is to be called.
  EXPECT_EQ(error_of<qorv_core::TypeError>([&] { nested.build(); }),
            "JSONOutputTransformer.__init__() got an unexpected keyword argument 'kwargs'");
}

// Moves pass the held form on and cannot throw, so lists of forms move rather than copy; what
// is left reads as null Json, never as a moved-from record or mapping.
TEST(OutputTransformerConfig, MovedFromFormsReadAsNull) {
  // std::vector moves its elements when it grows only if the move cannot throw, and otherwise
  // copies them if it can. These two checks keep that property at compile time.
  static_assert(std::is_nothrow_move_constructible_v<OutputTransformer>);
  static_assert(std::is_nothrow_move_assignable_v<OutputTransformer>);
  for (const OutputTransformer& form :
       {OutputTransformer("json"), OutputTransformer(Kwargs{{"type", "json"}}),
        OutputTransformer(OutputTransformerConfig::json())}) {
    // The loop variable is const, and moving from a const object would quietly copy, so the test
    // needs its own mutable copy.
    OutputTransformer source = form;
    OutputTransformer moved = std::move(source);
    // Starts with a different type, so a result of JSON proves that the assignment replaced the
    // held form.
    OutputTransformer assigned("identity");
    assigned = std::move(moved);
    EXPECT_EQ(OutputTransformerConfig::from_config(assigned).type, OutputTransformerType::JSON);
    // Both were emptied on the way, the first by move construction and the second by move
    // assignment, so the two operations are checked separately.
    for (const OutputTransformer* left : {&source, &moved}) {  // NOLINT(bugprone-use-after-move)
      const auto* json = std::get_if<Json>(&left->value());
      // get_if yields a null pointer when the variant holds another alternative, so this must stop
      // the test before the pointer is used.
      ASSERT_NE(json, nullptr);
      EXPECT_TRUE(json->is_null());
    }
  }
}

TEST(OutputTransformerConfig, BuildPassesArgumentsAndErrors) {
  // Leaving out a required argument is not an error yet; the record is valid until build is called
  // on it.
  const auto filter = OutputTransformerConfig::from_config(Json{{"type", "event_filter"}});
  EXPECT_EQ(error_of<qorv_core::TypeError>([&] { filter.build(); }),
            "EventFilterOutputTransformer.__init__() missing required argument: 'event_types'");
  EXPECT_THROW(OutputTransformerConfig::from_config(Json{{"type", "validation"}}).build(),
               qorv_core::TypeError);
  // An argument that is present but unusable gives a ValueError, unlike one left out, which gives
  // a TypeError. A bare string is not taken as a set of one, and an object's keys are not taken as
  // names.
  for (const Json& bad_types : {Json::array(), Json("text"), Json{{"text", true}}}) {
    // The lambda covers both steps, so this check does not fix which of the two raises the error.
    EXPECT_EQ(error_of<qorv_core::ValueError>([&] {
                OutputTransformerConfig::from_config(
                    Json{{"type", "validation"}, {"output_types", bad_types}})
                    .build();
              }),
              "output_types must be a non-empty set of strings.");
  }

  const auto any = OutputTransformerConfig::validation({"text"}, "any");
  EXPECT_EQ(any.kwargs.at("mode").json(), "any");  // stored as given
  // The record's own form keeps the arguments apart under "kwargs", unlike the flat mapping that
  // from_config reads.
  EXPECT_EQ(any.to_json(), (Json{{"type", "validation"},
                                 {"kwargs", {{"output_types", {"text"}}, {"mode", "any"}}}}));
  // A typed set given by a caller is taken as it is.
  const auto typed = OutputTransformerConfig::from_config(
      Kwargs{{"type", "validation"},
             {"output_types", qorv_core::Value(std::make_shared<const std::set<std::string>>(
                                                   std::set<std::string>{"tool_call"}),
                                               "set")}});
  EXPECT_EQ(std::dynamic_pointer_cast<ValidationOutputTransformer>(typed.build())->output_types,
            std::set<std::string>{"tool_call"});
  // The text "any" kept in the record becomes the enum value only in the built transformer.
  EXPECT_EQ(std::dynamic_pointer_cast<ValidationOutputTransformer>(any.build())->mode,
            schema::ValidationOutputMode::ANY);
  // Mode names are case-sensitive, just like type names.
  EXPECT_THROW(OutputTransformerConfig::validation({"text"}, "ANY").build(), qorv_core::ValueError);

  const auto think = OutputTransformerConfig::think_tag();
  auto a = think.build();
  auto b = think.build();
  // One record can be built many times, and each build gives a new object. That matters for
  // transformers that remember where they are in a stream.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(std::dynamic_pointer_cast<ThinkTagOutputTransformer>(a));
  (void)a->transform_event(schema::ResponseEvent::content("p", "<think>x"));
  // The first transformer has just been fed an opening tag, and the second must not notice.
  EXPECT_FALSE(std::dynamic_pointer_cast<ThinkTagOutputTransformer>(b)->thinking);

  EventRecorder rec;
  const auto with_emitter = OutputTransformerConfig::from_config(
      Kwargs{{"type", "identity"}, {"event_emitter", qorv_core::Value(rec.emitter())}});
  // An emitter can travel as an ordinary argument. The built transformer holds the same emitter
  // object, not another one made for it.
  EXPECT_EQ(with_emitter.build()->event_emitter, rec.emitter());
  EXPECT_EQ(OutputTransformerConfig::event_filter({"thinking"}).kwargs.at("event_types").json(),
            Json::array({"thinking"}));
}

// Follows a whole stream through a chain built from records: the first stage separates thinking
// from text, and the second lets only the thinking events through.
TEST(OutputTransformerChain, FromConfigs) {
  EventRecorder rec;
  int first_chunks = 0;
  auto chain = OutputTransformerChain::from_configs(
      {OutputTransformerConfig::think_tag(), OutputTransformerConfig::event_filter({"thinking"})},
      rec.emitter(), [&] { ++first_chunks; });
  ASSERT_EQ(chain.transformers.size(), 2u);
  // The stages get no emitter of their own. Only the chain has one, so an event is emitted once,
  // after the last stage.
  for (const auto& t : chain.transformers) EXPECT_FALSE(t->event_emitter);
  EXPECT_EQ(chain.event_emitter, rec.emitter());
  chain.mark_first_chunk();
  EXPECT_EQ(first_chunks, 1);
  // The second event yields a text block "a" and opens a thinking block with "b"; the third adds
  // "c", closes that block and starts a text block with "d". The filter then removes all the text
  // events.
  for (const Event& e : std::vector<Event>{
           schema::ResponseEvent::start("p"), schema::ResponseEvent::content("p", "a<think>b"),
           schema::ResponseEvent::content("p", "c</think>d"), schema::ResponseEvent::end("p")}) {
    run(chain.emit(e));
  }
  // The single name "thinking" given to the filter also lets the start and end events of the block
  // through, so a caller still sees a complete block.
  EXPECT_EQ(shapes(*rec.events), (std::vector<std::string>{"thinking_start:", "thinking:b",
                                                           "thinking:c", "thinking_end:"}));

  auto empty = OutputTransformerChain::from_configs({});
  LMOutput output;
  EXPECT_EQ(&empty.transform(output), &output);

  // The first record is fine and the second lacks its required argument. One bad record fails the
  // whole construction, so no shorter chain is returned.
  EXPECT_THROW(OutputTransformerChain::from_configs(
                   {OutputTransformerConfig::json(),
                    OutputTransformerConfig::from_config(Json{{"type", "event_filter"}})}),
               qorv_core::TypeError);
}

TEST(BuildOutputTransformer, LegacyTypesOnly) {
  // Must exist before the first build call, or the deprecation message checked below would not be
  // captured.
  qorv_core::LogCapture capture;
  EventRecorder rec;
  auto think = build_output_transformer("think_tag", rec.emitter());
  EXPECT_TRUE(std::dynamic_pointer_cast<ThinkTagOutputTransformer>(think));
  EXPECT_EQ(think->event_emitter, rec.emitter());
  // The type can be given as text or as the enum value, and the emitter may be left out.
  auto identity = build_output_transformer(OutputTransformerType::IDENTITY);
  EXPECT_TRUE(std::dynamic_pointer_cast<IdentityOutputTransformer>(identity));
  EXPECT_FALSE(identity->event_emitter);
  EXPECT_TRUE(capture.contains("build_output_transformer is deprecated"));

  // A type that exists but is not supported here gets its own message, pointing to the
  // replacement, and not the one for unknown names.
  EXPECT_EQ(error_of<qorv_core::ValueError>([] { build_output_transformer("validation"); }),
            "Newer output transformer type 'validation' is not supported by "
            "`build_output_transformer()`. Please use `OutputTransformerConfig.from_config()` "
            "instead.");
  // The message shows the argument in the form it was given: quoted text above, the full enum
  // notation here.
  EXPECT_EQ(error_of<qorv_core::ValueError>(
                [] { build_output_transformer(OutputTransformerType::EVENT_FILTER); }),
            "Newer output transformer type <OutputTransformerType.EVENT_FILTER: 'event_filter'> is "
            "not supported by `build_output_transformer()`. Please use "
            "`OutputTransformerConfig.from_config()` instead.");
  const std::string invalid =
      error_of<qorv_core::ValueError>([] { build_output_transformer("text"); });
  // rfind with position 0 can match only at the start, so this is a prefix test. The list of
  // options after the prefix is checked piece by piece below.
  EXPECT_EQ(invalid.rfind("Invalid output transformer type: 'text'. Valid options: {", 0), 0u)
      << invalid;
  for (const char* member :
       {"<OutputTransformerType.EVENT_FILTER: 'event_filter'>",
        "<OutputTransformerType.IDENTITY: 'identity'>", "<OutputTransformerType.JSON: 'json'>",
        "<OutputTransformerType.THINK_TAG: 'think_tag'>",
        "<OutputTransformerType.VALIDATION: 'validation'>"}) {
    // Each option is looked up on its own, so the test does not depend on the order in which they
    // are listed.
    EXPECT_NE(invalid.find(member), std::string::npos) << member;
  }
  // Extra arguments are handed on to the constructor, which rejects a name it does not know.
  EXPECT_THROW(build_output_transformer("json", nullptr, Kwargs{{"strict", true}}),
               qorv_core::TypeError);
}

}  // namespace
}  // namespace qorv_inference::output_transformer
