// What a decision model returns: one typed answer (or a refusal) per named question, with
// the usage, duration and metadata of the call.
//
//   namespace schema = qorv_inference::schema;
//   const schema::DMAnswer& a = output.answers.at("team");
//   if (const auto* choice = std::get_if<schema::ChoiceAnswer>(&a)) use(choice->choice);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/token_usage.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_inference::schema {

// A floating-point number from 0 to 1, both included.
using Probability = double;

inline constexpr std::string_view REFUSAL_ANSWER_TYPE = "refusal";

// A binary decision model answer represented as a probability.
struct NoulAnswer {
  DMQuestionType type = DMQuestionType::NOUL;
  // Probability of the "true" outcome.
  Probability noul = 0.0;

  void validate() const;
  bool operator==(const NoulAnswer&) const = default;
  std::string repr() const;
};

// A labelled-choice decision model answer.
struct ChoiceAnswer {
  DMQuestionType type = DMQuestionType::CHOICE;
  std::string choice{};
  std::optional<Probability> confidence{};
  OrderedMap<Probability> probabilities{};

  void validate() const;
  bool operator==(const ChoiceAnswer&) const = default;
  std::string repr() const;
};

// An ordered-score decision model answer.
struct ScoreAnswer {
  DMQuestionType type = DMQuestionType::SCORE;
  // No range constraint.
  double score = 0.0;
  std::optional<Probability> confidence{};
  // Descriptions of score values, ordered by score.
  std::map<std::int64_t, DMValue> legend{};
  std::map<std::int64_t, Probability> probabilities{};

  void validate() const;
  bool operator==(const ScoreAnswer&) const = default;
  std::string repr() const;
};

// A decision model refusal for a named question.
struct RefusalAnswer {
  std::string type = std::string(REFUSAL_ANSWER_TYPE);

  void validate() const;
  bool operator==(const RefusalAnswer&) const = default;
  std::string repr() const;
};

// Told apart by "type" in the mapping form: "noul", "choice", "score" or "refusal".
using DMAnswer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer, RefusalAnswer>;

// Selects the record by "type" and validates the mapping as that record alone.
DMAnswer dm_answer_from_json(const qorv_core::Json& j);
qorv_core::Json dm_answer_to_json(const DMAnswer& answer);
std::string dm_answer_repr(const DMAnswer& answer);

// Typed output returned by a decision model invocation.
struct DMOutput {
  OrderedMap<DMAnswer> answers{};
  std::optional<TokenUsage> token_usage{};
  // Seconds, at least 0.
  std::optional<double> duration{};
  // Non-sensitive provider response metadata: a mapping.
  qorv_core::Json metadata = qorv_core::empty_json_object();

  void validate() const;
  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const DMOutput&) const;
  std::string repr() const;
  std::string str() const;
};

// Every record refuses undeclared fields and values of the wrong kind (no conversion).
void to_json(qorv_core::Json& j, const NoulAnswer& v);
void from_json(const qorv_core::Json& j, NoulAnswer& v);
void to_json(qorv_core::Json& j, const ChoiceAnswer& v);
void from_json(const qorv_core::Json& j, ChoiceAnswer& v);
void to_json(qorv_core::Json& j, const ScoreAnswer& v);
void from_json(const qorv_core::Json& j, ScoreAnswer& v);
void to_json(qorv_core::Json& j, const RefusalAnswer& v);
void from_json(const qorv_core::Json& j, RefusalAnswer& v);
// "answers" required.
void to_json(qorv_core::Json& j, const DMOutput& v);
void from_json(const qorv_core::Json& j, DMOutput& v);
std::ostream& operator<<(std::ostream& os, const DMOutput& v);

}  // namespace qorv_inference::schema
