/*
 * Checks the question, input, answer and output types of a decision schema, both built in code and
 * read from JSON. Questions tie the shape of their criteria to their type, and answers carry a
 * type tag that decides which kind is read back. Expected errors are compared as text with the
 * exception's class name in front, with "<no error>" standing for success. Most mapping checks
 * compare only the start of the message, and round trips rely on the types' equality.
 */
#include <gtest/gtest.h>

#include "qorv_inference/schema/dm_input.hpp"
#include "qorv_inference/schema/dm_output.hpp"
#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace dm_test {

using qorv_core::Json;
using testing::error_of;
using testing::png;

// A wrong container and wrong or missing entries share one message per question type, so these
// constants cover both kinds of mistake.
constexpr const char* NOUL = "ValueError: Noul criteria keys must be `true` or `false`.";
constexpr const char* CHOICE = "ValueError: Choice questions must have at least one criterion.";
constexpr const char* SCORE = "ValueError: Score questions must have at least one criterion.";

TEST(DMQuestion, CriteriaShapeFollowsTheQuestionType) {
  struct Case {
    std::function<void()> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[] { DMQuestion::noul("Is it spam?"); }, "<no error>"},
      {[] {
         // A criterion may be present without a description: the key matters, and its value can be
         // left empty.
         DMQuestion::noul("q", DMCriteriaMap{{"true", DMContent("spam")}, {"false", std::nullopt}});
       },
       "<no error>"},
      {[] {
         // One of the two keys is enough, and an empty map or no criteria at all is accepted as
         // well.
         DMQuestion::noul("q", DMCriteriaMap{{"false", std::nullopt}});
       },
       "<no error>"},
      {[] { DMQuestion::noul("q", DMCriteriaMap{}); }, "<no error>"},
      {[] {
         // Keys are compared by exact case, so "True" is as invalid as an unrelated label.
         DMQuestion::noul("q", DMCriteriaMap{{"True", std::nullopt}});
       },
       NOUL},
      {[] {
         DMQuestion::noul("q", DMCriteriaMap{{"label", std::nullopt}});
       },
       NOUL},
      {[] { DMQuestion(DMQuestionType::NOUL, "q", DMCriteriaList{"a"}); }, NOUL},
      {[] { DMQuestion::choice("q", DMCriteriaMap{}); }, CHOICE},
      {[] { DMQuestion("choice", "q"); }, CHOICE},
      {[] {
         // The list is not empty, yet it fails with the message about missing criteria, because
         // choice criteria must be a map from label to description.
         DMQuestion(DMQuestionType::CHOICE, "q", DMCriteriaList{"a", "b"});
       },
       CHOICE},
      {[] {
         DMQuestion::choice("q", DMCriteriaMap{{"label", std::nullopt}, {"other", DMContent("d")}});
       },
       "<no error>"},
      {[] { DMQuestion::score("q", DMCriteriaList{}); }, SCORE},
      {[] {
         // The reverse mistake: score criteria are an ordered list, so a map is refused even when
         // it has entries.
         DMQuestion(DMQuestionType::SCORE, "q", DMCriteriaMap{{"1", DMContent("low")}});
       },
       SCORE},
      {[] { DMQuestion("score", "q"); }, SCORE},
      {[] {
         DMQuestion::score("q", DMCriteriaList{"low", "mid", "high"});
       },
       "<no error>"},
  };
  // The closures have no printable form, so the index identifies the failing row.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(error_of(cases[i].build), cases[i].error) << i;

  const auto score = DMQuestion::score("q", DMCriteriaList{"low", "mid", "high"});
  EXPECT_EQ(std::get<DMCriteriaList>(*score.criteria), (DMCriteriaList{"low", "mid", "high"}));
  // Criteria that were not given stay unset, which remains distinguishable from an empty map.
  EXPECT_FALSE(DMQuestion::noul("q").criteria);
}

TEST(DMQuestion, MappingFormIsStrictButTypeIsReadFromItsValue) {
  struct Case {
    Json input;
    std::string error;
  };
  // The type is matched by its lowercase value, so "SCORE" fails. Instructions may be text or
  // structured content, but not a bare number, boolean or null. Errors inside criteria carry a
  // path, such as criteria.1 for the second list entry or criteria.a for a map key.
  const std::vector<Case> cases = {
      {{{"type", "score"}, {"instructions", "q"}, {"criteria", {"a"}}}, "<no error>"},
      {{{"type", "SCORE"}, {"instructions", "q"}, {"criteria", {"a"}}},
       "ValueError: DMQuestion.type: "},
      {{{"type", "noul"}, {"instructions", 3}},
       "ValueError: DMQuestion.instructions: Input should be"},
      {{{"type", "noul"}, {"instructions", true}},
       "ValueError: DMQuestion.instructions: Input should be"},
      {{{"type", "noul"}, {"instructions", nullptr}},
       "ValueError: DMQuestion.instructions: Input should be"},
      {{{"type", "noul"}, {"instructions", "q"}, {"extra", 1}},
       "ValueError: DMQuestion.extra: Extra inputs are not permitted"},
      {{{"type", "score"}, {"instructions", "q"}, {"criteria", "one text"}},
       "ValueError: DMQuestion.criteria: Input should be a valid dictionary or list, got 'one "
       "text'"},
      {{{"type", "score"}, {"instructions", "q"}, {"criteria", {"a", nullptr}}},
       "ValueError: DMQuestion.criteria.1: Input should be"},
      {{{"type", "choice"}, {"instructions", "q"}, {"criteria", {{"a", 1}}}},
       "ValueError: DMQuestion.criteria.a: Input should be"},
      {{{"type", "noul"}, {"instructions", {{"x", {1, 2.5}}}}, {"criteria", {{"true", nullptr}}}},
       "<no error>"},
  };
  for (const auto& c : cases) {
    const auto error = error_of([&] { DMQuestion::from_json(c.input); });
    // Cutting the actual message to the expected length makes each row a prefix check; a row that
    // expects an error still fails on success, since the texts differ from the first character.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.input.dump();
  }
  const auto q =
      DMQuestion::from_json(Json{{"type", "score"}, {"instructions", "q"}, {"criteria", {"a"}}});
  EXPECT_EQ(q.type, DMQuestionType::SCORE);
  // Writing and reading back must give an equal question, so to_json may only emit what the strict
  // reader accepts.
  EXPECT_EQ(DMQuestion::from_json(q.to_json()), q);
  EXPECT_EQ(q.repr(),
            "DMQuestion(type=<DMQuestionType.SCORE: 'score'>, instructions='q', criteria=['a'])");
}

TEST(DMInput, StateIsContentAndQuestionsMayBeEmpty) {
  const DMInput empty{.state = "s"};
  EXPECT_NO_THROW(empty.validate());
  // Unset optional members are written as null, not left out, so the mapping form has the same
  // keys for each input.
  EXPECT_EQ(empty.to_json().dump(),
            R"({"state":"s","questions":{},"hyperparameters":null,"trace_attributes":null})");

  // State takes media as well as text, and the questions can be added after construction;
  // validate() is called separately because the aggregate checks nothing while it is being filled.
  DMInput in{.state = png(), .hyperparameters = Json{{"temperature", 0}}};
  in.questions.set("spam", DMQuestion::noul("Is it spam?"));
  EXPECT_NO_THROW(in.validate());

  // State nests an object and an array, and the null under "a" is a choice label without a
  // description.
  const Json j =
      Json::parse(R"({"state": {"ticket": [1, "two"]}, "questions": {"q": {"type": "choice",
      "instructions": "Which?", "criteria": {"a": null}}}, "trace_attributes": {"run": "1"}})");
  const auto read = DMInput::from_json(j);
  EXPECT_EQ(DMInput::from_json(read.to_json()), read);
  EXPECT_EQ(read.questions.at("q").type, DMQuestionType::CHOICE);

  // Text and arrays count as content, an empty array included; a bare number, boolean or null does
  // not.
  for (const auto& [state, ok] :
       {std::pair{Json(3), false}, std::pair{Json(false), false}, std::pair{Json(nullptr), false},
        std::pair{Json("x"), true}, std::pair{Json::array(), true}}) {
    const auto error = error_of([&] {
      DMInput::from_json(Json{{"state", state}, {"questions", Json::object()}});
    });
    EXPECT_EQ(error == "<no error>", ok) << state.dump() << " " << error;
  }
  EXPECT_EQ(error_of([] {
              DMInput::from_json(Json{{"state", "s"}, {"questions", Json::object()}, {"x", 1}});
            }),
            "ValueError: DMInput.x: Extra inputs are not permitted");
  // Questions may be empty but not absent from the mapping, although the struct built in code
  // supplies an empty set by default.
  EXPECT_EQ(error_of([] {
              DMInput::from_json(Json{{"state", "s"}});
            }),
            "ValueError: DMInput.questions: Field required");
}

TEST(DMAnswers, FieldsAreBoundedAndTagsFixed) {
  struct Case {
    Json input;
    std::string error;
  };
  // Both ends of the range from 0 to 1 are allowed and an integer 1 passes as a number, while a
  // boolean does not. The 2 is reported as 2.0 because it has been read as floating point.
  // Probabilities need not mention the chosen label, a score has no such range and may be
  // negative, and legend keys must be integers written as text.
  const std::vector<Case> cases = {
      {{{"type", "noul"}, {"noul", 0.0}}, "<no error>"},
      {{{"type", "noul"}, {"noul", 1}}, "<no error>"},
      {{{"type", "noul"}, {"noul", 1.0000001}},
       "ValueError: NoulAnswer.noul: Input should be between 0 and 1, got 1.0000001"},
      {{{"type", "noul"}, {"noul", -1e-09}},
       "ValueError: NoulAnswer.noul: Input should be between 0 and 1"},
      {{{"type", "noul"}, {"noul", true}},
       "ValueError: NoulAnswer.noul: Input should be a valid number, got True"},
      {{{"type", "noul"}}, "ValueError: NoulAnswer.noul: Field required"},
      {{{"type", "choice"}, {"choice", "a"}, {"confidence", 1.5}},
       "ValueError: ChoiceAnswer.confidence: Input should be between 0 and 1, got 1.5"},
      {{{"type", "choice"}, {"choice", "a"}, {"probabilities", {{"b", 0.4}}}}, "<no error>"},
      {{{"type", "choice"}, {"choice", "a"}, {"probabilities", {{"b", 2}}}},
       "ValueError: ChoiceAnswer.probabilities.b: Input should be between 0 and 1, got 2.0"},
      {{{"type", "choice"}, {"choice", 1}},
       "ValueError: ChoiceAnswer.choice: Input should be a valid string, got 1"},
      {{{"type", "score"},
        {"score", -3.5},
        {"legend", {{"1", {{"text", "low"}}}}},
        {"probabilities", {{"-2", 0.5}}}},
       "<no error>"},
      {{{"type", "score"}, {"score", 1}, {"legend", {{"one", "low"}}}},
       "ValueError: ScoreAnswer.legend.one: Input should be a valid integer key, got 'one'"},
      {{{"type", "refusal"}}, "<no error>"},
      {{{"type", "refusal"}, {"reason", "no"}},
       "ValueError: RefusalAnswer.reason: Extra inputs are not permitted"},
      {{{"noul", 0.5}}, "ValueError: DMAnswer.type: Field required"},
      {{{"type", "maybe"}},
       "ValueError: DMAnswer.type: Input tag 'maybe' does not match any of the expected tags"},
  };
  for (const auto& c : cases) {
    const auto error = error_of([&] { dm_answer_from_json(c.input); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.input.dump();
  }
  // Reading a specific answer type still checks the tag, and does so before the other fields: the
  // message is about the type, not about the missing or unexpected ones.
  EXPECT_EQ(error_of([] {
              (void)Json{{"type", "noul"}, {"choice", "a"}}.get<ChoiceAnswer>();
            }),
            "ValueError: ChoiceAnswer.type: Input should be 'choice', got 'noul'");
  EXPECT_EQ(error_of([] {
              (void)Json{{"type", "refusal"}, {"noul", 0.1}}.get<NoulAnswer>();
            }),
            "ValueError: NoulAnswer.type: Input should be 'noul', got 'refusal'");
  // The tag is an ordinary member that code can overwrite, so validate() has to catch a mismatch
  // that the type system allows.
  EXPECT_EQ(error_of([] { ChoiceAnswer{.type = DMQuestionType::NOUL}.validate(); }),
            "ValueError: ChoiceAnswer.type: Input should be 'choice', got 'noul'");

  // Each answer owns its probabilities, so filling one must not show up in another that was
  // default-constructed.
  ChoiceAnswer a{.choice = "x"}, b{.choice = "y"};
  a.probabilities.set("x", 0.9);
  EXPECT_TRUE(b.probabilities.empty());
  EXPECT_FALSE(b.confidence);
  EXPECT_EQ(RefusalAnswer{}.type, "refusal");
}

TEST(DMOutput, AnswersKeepTheirKindsThroughTheMappingForm) {
  // A duration of exactly 0 is the lowest accepted value; the -0.5 further down is refused.
  DMOutput out{.token_usage = TokenUsage{.input_tokens = 5, .output_tokens = 1}, .duration = 0.0};
  out.answers.set("spam", NoulAnswer{.noul = 0.25});
  out.answers.set("team", ChoiceAnswer{.choice = "billing", .confidence = 0.75});
  ScoreAnswer score{.score = 4.5};
  // Legend and probability keys are integers in memory but become strings in JSON, where object
  // keys have to be text, so key 1 is written as "1" and parsed back on reading.
  score.legend[1] = DMValue("bad");
  score.legend[5] = DMValue(DMObject{{"label", "great"}});
  score.probabilities[4] = 0.6;
  out.answers.set("quality", score);
  out.answers.set("secret", RefusalAnswer{});
  EXPECT_NO_THROW(out.validate());

  const Json j = out;
  // A refusal consists of its tag alone, which is all the reader has to recognise it by.
  EXPECT_EQ(j["answers"]["secret"].dump(), R"({"type":"refusal"})");
  EXPECT_EQ(j["answers"]["quality"]["legend"].dump(), R"({"1":"bad","5":{"label":"great"}})");
  DMOutput back;
  // The reader fills an existing object, and equality with the original covers the order of steps
  // both ways: tags chosen on writing must select the same alternatives on reading.
  from_json(j, back);
  EXPECT_EQ(back, out);
  // Checking the held alternatives directly shows that the tag, not the set of fields present,
  // picked the kind.
  EXPECT_TRUE(std::holds_alternative<RefusalAnswer>(back.answers.at("secret")));
  EXPECT_TRUE(std::holds_alternative<ScoreAnswer>(back.answers.at("quality")));
  EXPECT_EQ(dm_answer_repr(back.answers.at("team")),
            "ChoiceAnswer(type=<DMQuestionType.CHOICE: 'choice'>, choice='billing', "
            "confidence=0.75, probabilities={})");

  // Only the answers are required; usage and duration stay unset instead of turning into zeros,
  // and metadata starts empty.
  const auto empty = Json{{"answers", Json::object()}}.get<DMOutput>();
  EXPECT_FALSE(empty.token_usage);
  EXPECT_FALSE(empty.duration);
  EXPECT_TRUE(empty.metadata.empty());
  EXPECT_EQ(error_of([] { (void)Json::object().get<DMOutput>(); }),
            "ValueError: DMOutput.answers: Field required");
  EXPECT_EQ(error_of([] {
              (void)Json{{"answers", Json::object()}, {"duration", -0.5}}.get<DMOutput>();
            }),
            "ValueError: DMOutput.duration: Input should be greater than or equal to 0, got -0.5");
  // The path leads from the output through the key "q" to the inner answer's own message. The
  // first 44 characters end inside the word "type", enough to show that the nested error is kept
  // while leaving its wording open.
  EXPECT_EQ(error_of([] {
              (void)Json{{"answers", {{"q", {{"type", "x"}}}}}}.get<DMOutput>();
            }).substr(0, 44),
            "ValueError: DMOutput.answers.q: DMAnswer.typ");
}

}  // namespace dm_test
}  // namespace qorv_inference::schema
