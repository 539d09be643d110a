/*
 * Checks that a finished output is accepted or refused by the types of its items. A transformer is
 * given a set of required types and a mode: either all of them must occur or at least one. An
 * accepted output comes back as the same object, and a refused one raises an error with a fixed
 * code but keeps its items. The other tests cover which arguments the constructor and the Json
 * reader accept, and that stream events are not validated.
 */
#include "qorv_inference/output_transformer/validation_output_transformer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qorv_inference/schema/events.hpp"
#include "tests/qorv_inference/output_transformer/transformer_testing.hpp"

namespace qorv_inference::output_transformer {
namespace {

using namespace transformer_test;
using qorv_core::Json;

// Every item gets the text "x" as payload, even one called "structured". That suffices because the
// check goes by the type name alone.
LMOutput output_of(const std::vector<std::string>& types) {
  LMOutput out;
  for (const auto& type : types) out.outputs.emplace_back(type, std::string("x"));
  return out;
}

TEST(ValidationOutputTransformer, ChecksRequiredTypes) {
  struct Case {
    std::set<std::string> required;
    const char* mode;
    std::vector<std::string> present;
    std::string error;  // empty: passes
  };
  // A repeated type does not stand in for another one, and extra types do no harm. The names in a
  // message come in sorted order, so "tool_call", "text" is reported as "text, tool_call". A
  // required type is not checked against a known list, so "image" is simply reported as absent,
  // and "TEXT" is not the same as "text".
  const std::vector<Case> cases = {
      {{"text", "structured"},
       "all",
       {"text", "text"},
       "Missing required LM output item types: structured."},
      {{"tool_call", "text"}, "all", {}, "Missing required LM output item types: text, tool_call."},
      {{"text", "structured"},
       "any",
       {"thinking"},
       "At least one of these LM output item types must be present: structured, text."},
      {{"text", "structured"}, "any", {"structured", "citation"}, ""},
      {{"text"}, "all", {"text", "tool_call", "thinking"}, ""},
      {{"image"}, "all", {"text"}, "Missing required LM output item types: image."},
      {{"TEXT", "text"}, "any", {"text"}, ""},
      {{"TEXT"},
       "any",
       {"text"},
       "At least one of these LM output item types must be present: TEXT."},
  };
  for (const auto& c : cases) {
    // The mode is given as text here; the constructor turns it into the enum value.
    ValidationOutputTransformer t(c.required, c.mode);
    LMOutput output = output_of(c.present);
    if (c.error.empty()) {
      EXPECT_EQ(&t.transform(output), &output);
      EXPECT_EQ(output.outputs.size(), c.present.size());
      // The rest of the loop body is for refused outputs only.
      continue;
    }
    // Uses try and not EXPECT_THROW because the code and the text of the error are both examined.
    try {
      t.transform(output);
      // Records a failure without ending the test, so the remaining cases still run.
      ADD_FAILURE() << "passed: " << c.error;
    } catch (const qorv_core::BaseError& e) {
      EXPECT_EQ(e.code(), "QORV-INF-MISSING-OUTPUT-ITEM");
      // The error model may prefix the raising class; the message itself ends the text.
      const std::string message = e.message();
      // Protects the subtraction below: with a message shorter than expected it would wrap around
      // and substr would throw.
      ASSERT_GE(message.size(), c.error.size());
      EXPECT_EQ(message.substr(message.size() - c.error.size()), c.error);
    }
    // Validation only reads the output, so the item count is the same after a refusal.
    EXPECT_EQ(output.outputs.size(), c.present.size());
  }
}

TEST(ValidationOutputTransformer, Construction) {
  try {
    // An empty requirement is refused at construction, before there is any output to check.
    ValidationOutputTransformer t(std::set<std::string>{});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "output_types must be a non-empty set of strings.");
  }
  // Without a mode all the types are required.
  EXPECT_EQ(ValidationOutputTransformer({"text"}).mode, schema::ValidationOutputMode::ALL);
  EXPECT_EQ(ValidationOutputTransformer({"text"}, "any").mode, schema::ValidationOutputMode::ANY);
  EXPECT_THROW(ValidationOutputTransformer({"text"}, "ANY"), qorv_core::ValueError);
  EXPECT_FALSE(ValidationOutputTransformer({"text"}).event_emitter);

  // From data: a list of texts names the set; nothing else does.
  EXPECT_EQ(ValidationOutputTransformer::output_types_from_json(
                Json::array({"text", "text", "tool_call"})),
            (std::set<std::string>{"text", "tool_call"}));
  // Covers an empty list, a bare string, an object, a list with one element that is not text, and
  // null. A single wrong element spoils the whole list and is not skipped.
  for (const Json& bad :
       {Json::array(), Json("text"), Json{{"text", 1}}, Json::array({"text", 1}), Json(nullptr)}) {
    try {
      ValidationOutputTransformer::output_types_from_json(bad);
      // Prints the input that was wrongly accepted; the loop then goes on with the next one.
      ADD_FAILURE() << bad.dump();
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(e.message(), "output_types must be a non-empty set of strings.");
    }
  }
}

// The transformer requires "structured", yet a text event passes untouched, because a single event
// cannot show what the finished output will lack.
TEST(ValidationOutputTransformer, StreamEventsPass) {
  ValidationOutputTransformer t({"structured"});
  const auto out = t.transform_event(schema::ResponseEvent::content("id", "x"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, "x");
}

}  // namespace
}  // namespace qorv_inference::output_transformer
