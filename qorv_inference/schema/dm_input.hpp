// What a caller sends a decision model: a state, typed questions about it, and options.
//
//   #include "qorv_inference/schema/type_alias.hpp"
//   namespace qs = qorv_inference::schema;
//   qs::DMCriteriaMap teams = {{"billing", std::nullopt}, {"support", qs::DMContent("Bugs")}};
//   qs::DMQuestion q = qs::DMQuestion::choice("Which team handles this ticket?", teams);
//   qs::DMInput in{.state = qs::DMObject{{"ticket", "refund please"}}, .questions = {{"team", q}}};
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_inference::schema {

// The content of a state, of instructions and of criteria entries: a text, an attachment,
// a mapping or a list of decision values (never a bare number, boolean or none).
using DMContent = std::variant<std::string, AttachmentPtr, DMObject, DMList>;
// Labels (or "true"/"false") to optional descriptions.
using DMCriteriaMap = OrderedMap<std::optional<DMContent>>;
// The ordered entries of a score rubric.
using DMCriteriaList = std::vector<DMContent>;
using DMCriteria = std::variant<DMCriteriaMap, DMCriteriaList>;

// JSON text, mappings and lists become contents; anything else is refused (ValueError
// naming `path`). A mapping stays a mapping: attachments do not come from JSON.
DMContent dm_content_from_json(const qorv_core::Json& j, const std::string& path = "DMContent");
qorv_core::Json dm_content_to_json(const DMContent& content);
std::string dm_content_repr(const DMContent& content);
bool dm_content_equal(const DMContent& a, const DMContent& b);

// A typed decision model question with convenience constructors.
struct DMQuestion {
  DMQuestionType type;
  DMContent instructions;
  // Held: a unit naming a question does not build the optional of the criteria variant.
  qorv_core::OptionHolder<std::optional<DMCriteria>> criteria;

  // Validates: a null attachment is refused, then validate_criteria. Overloads, not default
  // arguments, and special members out of line: either builds the criteria's destructor in
  // every including unit.
  DMQuestion(DMQuestionType type, DMContent instructions);
  DMQuestion(DMQuestionType type, DMContent instructions, std::optional<DMCriteria> criteria);
  // `type` as its value text ("noul", "choice", "score"); any other text is refused.
  DMQuestion(std::string_view type, DMContent instructions);
  DMQuestion(std::string_view type, DMContent instructions, std::optional<DMCriteria> criteria);
  DMQuestion(const DMQuestion& other);
  DMQuestion(DMQuestion&& other) noexcept;
  DMQuestion& operator=(const DMQuestion& other);
  DMQuestion& operator=(DMQuestion&& other) noexcept;
  ~DMQuestion();

  static DMQuestion noul(DMContent instructions);
  static DMQuestion noul(DMContent instructions, std::optional<DMCriteriaMap> criteria);
  static DMQuestion choice(DMContent instructions, DMCriteriaMap criteria);
  static DMQuestion score(DMContent instructions, DMCriteriaList criteria);

  // Checks the shape of `criteria` against `type`; returns this question.
  const DMQuestion& validate_criteria() const;
  void validate() const;

  // Extra fields are refused; "type" is read leniently from its value text.
  static DMQuestion from_json(const qorv_core::Json& j);
  qorv_core::Json to_json() const;

  bool operator==(const DMQuestion& other) const;
  std::string repr() const;
  std::string str() const;
};

// A validated decision model request and its invocation configuration.
struct DMInput {
  DMContent state{};
  OrderedMap<DMQuestion> questions{};
  // Provider-specific request parameters: a mapping.
  std::optional<qorv_core::Json> hyperparameters{};
  // OpenTelemetry attributes for the invocation span: a mapping.
  std::optional<qorv_core::Json> trace_attributes{};

  void validate() const;
  // "state" and "questions" required; extra fields are refused.
  static DMInput from_json(const qorv_core::Json& j);
  qorv_core::Json to_json() const;

  bool operator==(const DMInput& other) const;
  std::string repr() const;
  std::string str() const;
};

inline void to_json(qorv_core::Json& j, const DMQuestion& v) {
  j = v.to_json();
}
inline void to_json(qorv_core::Json& j, const DMInput& v) {
  j = v.to_json();
}
std::ostream& operator<<(std::ostream& os, const DMQuestion& v);
std::ostream& operator<<(std::ostream& os, const DMInput& v);

}  // namespace qorv_inference::schema
