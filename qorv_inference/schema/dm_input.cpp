/*
 * Converts decision model questions and inputs to and from JSON, and validates, compares and
 * prints them. The from_json functions turn JSON into contents through dm_content_from_json, then
 * hand them to a check: DMQuestion's value constructors validate by themselves, while DMInput is a
 * plain aggregate whose validate must be called, as its from_json does. Writing, printing and
 * comparing go through the matching dm_content_* helpers, so the four kinds of content are told
 * apart in one place. Fields are public, so a change made after construction is not checked until
 * validate runs again.
 */
#include "qorv_inference/schema/dm_input.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_core/py_repr.hpp"

QORV_CORE_OPTION_HOLDER_INSTANTIATE(std::optional<qorv_inference::schema::DMCriteria>)

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

// Used both when the criteria are a list and when a label is neither "true" nor "false".
constexpr std::string_view NOUL_MESSAGE = "Noul criteria keys must be `true` or `false`.";
// Covers three cases with one text: no criteria, a list where a mapping is needed, and an empty
// mapping.
constexpr std::string_view CHOICE_MESSAGE = "Choice questions must have at least one criterion.";
constexpr std::string_view SCORE_MESSAGE = "Score questions must have at least one criterion.";

// Two tests are needed: get_if tells whether the content is an attachment at all, and `!*a`
// whether that attachment is null. The look is shallow, so values inside a mapping or list are not
// visited.
void check_content(const DMContent& content, std::string_view type_name, const std::string& field) {
  if (const auto* a = std::get_if<AttachmentPtr>(&content); a && !*a) {
    detail::throw_field_error(type_name, field, "an attachment must not be null");
  }
}

// Absent criteria and a label without a description both print as None. Entries keep the
// container's own order, so two criteria that differ just in order print differently.
std::string criteria_repr(const std::optional<DMCriteria>& criteria) {
  if (!criteria) return "None";
  std::string out;
  if (const auto* map = std::get_if<DMCriteriaMap>(&*criteria)) {
    out = "{";
    bool first = true;
    for (const auto& [label, description] : *map) {
      out += (first ? "" : ", ") + py_repr(label) + ": " +
             (description ? dm_content_repr(*description) : "None");
      first = false;
    }
    return out + "}";
  }
  // The variant has two alternatives, so once the mapping is ruled out std::get cannot throw.
  const auto& list = std::get<DMCriteriaList>(*criteria);
  out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + dm_content_repr(list[i]);
  return out + "]";
}

Json criteria_to_json(const std::optional<DMCriteria>& criteria) {
  if (!criteria) return nullptr;
  if (const auto* map = std::get_if<DMCriteriaMap>(&*criteria)) {
    Json out = Json::object();
    for (const auto& [label, description] : *map) {
      // A label without a description is written as null rather than dropped; criteria_from_json
      // turns that null back into an empty optional, so the label survives a round trip.
      out[label] = description ? dm_content_to_json(*description) : Json(nullptr);
    }
    return out;
  }
  Json out = Json::array();
  for (const auto& entry : std::get<DMCriteriaList>(*criteria)) {
    out.push_back(dm_content_to_json(entry));
  }
  return out;
}

// The JSON shape alone picks the variant: an object becomes the mapping, an array the list. The
// question's type is not consulted here, so a list given to a choice question parses and is
// refused later by validate_criteria.
std::optional<DMCriteria> criteria_from_json(const Json& j) {
  if (j.is_null()) return std::nullopt;
  if (j.is_object()) {
    DMCriteriaMap map;
    for (const auto& [label, description] : j.items()) {
      // Null has to be handled before the call, because dm_content_from_json refuses it. A bad
      // description is reported under its label, for example "DMQuestion.criteria.billing".
      map.set(label, description.is_null() ? std::nullopt
                                           : std::optional<DMContent>(dm_content_from_json(
                                                 description, "DMQuestion.criteria." + label)));
    }
    return map;
  }
  if (j.is_array()) {
    DMCriteriaList list;
    for (std::size_t i = 0; i < j.size(); ++i) {
      list.push_back(dm_content_from_json(j[i], "DMQuestion.criteria." + std::to_string(i)));
    }
    return list;
  }
  detail::throw_field_error("DMQuestion", "criteria",
                            "Input should be a valid dictionary or list, got " + py_repr(j));
}

// Walks the criteria by hand so that attachments are compared by dm_content_equal. Order counts
// for mappings too: labels a, b and labels b, a are unequal even with the same descriptions.
bool criteria_equal(const std::optional<DMCriteria>& a, const std::optional<DMCriteria>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Needed before the std::get calls below, which throw when the other side holds the other
  // alternative.
  if (a->index() != b->index()) return false;
  if (const auto* x = std::get_if<DMCriteriaMap>(&*a)) {
    const auto& y = std::get<DMCriteriaMap>(*b);
    // Equal sizes are what keep `it` inside y during the loop, which tests the end of x alone.
    if (x->size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& [label, description] : *x) {
      // Once both sides are known to agree on having a description, a set one on the left makes
      // `*it->second` valid on the next line.
      if (label != it->first || description.has_value() != it->second.has_value()) return false;
      if (description && !dm_content_equal(*description, *it->second)) return false;
      ++it;
    }
    return true;
  }
  const auto& x = std::get<DMCriteriaList>(*a);
  const auto& y = std::get<DMCriteriaList>(*b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!dm_content_equal(x[i], y[i])) return false;
  }
  return true;
}

// Reports an unknown text as an error on the "type" field, for the text constructors and from_json
// alike. Nothing follows the catch, so throw_field_error must not return.
DMQuestionType question_type_from_text(std::string_view text) {
  try {
    return qorv_core::enum_from_string<DMQuestionType>(text);
  } catch (const qorv_core::Exception& e) {
    detail::throw_field_error("DMQuestion", "type", e.message());
  }
}

// Feeds both repr and str, so a field added here shows up in the two forms together.
detail::Printout question_fields(const DMQuestion& q) {
  detail::Printout p;
  p.add("type", detail::enum_member_repr("DMQuestionType", to_string(q.type)));
  p.add("instructions", dm_content_repr(q.instructions));
  p.add("criteria", criteria_repr(q.criteria));
  return p;
}

// Questions are rendered with their own repr in either form, so DMInput::str still shows each
// nested question in full.
detail::Printout input_fields(const DMInput& in) {
  std::string questions = "{";
  bool first = true;
  for (const auto& [name, q] : in.questions) {
    questions += (first ? "" : ", ") + py_repr(name) + ": " + q.repr();
    first = false;
  }
  questions += "}";
  detail::Printout p;
  p.add("state", dm_content_repr(in.state)).add("questions", questions);
  p.add("hyperparameters", in.hyperparameters ? py_repr(*in.hyperparameters) : "None");
  p.add("trace_attributes", in.trace_attributes ? py_repr(*in.trace_attributes) : "None");
  return p;
}

// An unset optional and one that holds a JSON null both pass; a text, number, boolean or list is
// refused.
void check_optional_mapping(const std::optional<Json>& value, const char* field) {
  if (value && !value->is_null() && !value->is_object()) {
    detail::throw_field_error("DMInput", field,
                              "Input should be a valid dictionary, got " + py_repr(*value));
  }
}

}  // namespace

// Text is taken as it is, while objects and arrays are parsed by DMValue. Numbers, booleans and
// null fall through to the final throw, although DMValue may meet them deeper inside a mapping or
// list.
DMContent dm_content_from_json(const Json& j, const std::string& path) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() || j.is_array()) {
    DMValue v;
    try {
      v = DMValue::from_json(j);
    } catch (const qorv_core::Exception& e) {
      // DMValue does not know where its input came from, so the path is put in front of its
      // message here.
      throw qorv_core::ValueError(path + ": " + e.message());
    }
    // Just objects and arrays reach this point, so what is not a mapping is taken out as a list.
    if (v.is<DMObject>()) return v.get<DMObject>();
    return v.get<DMList>();
  }
  throw qorv_core::ValueError(
      path + ": Input should be a text, an attachment, a mapping or a list, got " + py_repr(j));
}

// Text converts directly; the other three kinds are wrapped in a DMValue to use its conversion.
// The choice is made at compile time for each alternative, so a new kind of content needs either a
// DMValue constructor or a branch of its own.
Json dm_content_to_json(const DMContent& content) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return DMValue(v).to_json();
        }
      },
      content);
}

std::string dm_content_repr(const DMContent& content) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return py_repr(v);
        } else {
          return DMValue(v).repr();
        }
      },
      content);
}

// Contents of different kinds are unequal, and the index test also makes the std::get below valid.
// An attachment held directly is compared by attachment_equal; text, mappings and lists use the
// variant's own ==.
bool dm_content_equal(const DMContent& a, const DMContent& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<AttachmentPtr>(&a)) {
    return detail::attachment_equal(*x, std::get<AttachmentPtr>(b));
  }
  return a == b;
}

// The other value constructors and the factories end up here, so a question that breaks a rule
// throws instead of coming into being. Copies and moves do not validate again.
DMQuestion::DMQuestion(DMQuestionType type_, DMContent instructions_,
                       std::optional<DMCriteria> criteria_)
    : type(type_), instructions(std::move(instructions_)), criteria(std::move(criteria_)) {
  validate();
}

DMQuestion::DMQuestion(DMQuestionType type_, DMContent instructions_)
    : DMQuestion(type_, std::move(instructions_), std::nullopt) {}

// An unknown type text throws while the arguments are evaluated, before the criteria are looked
// at.
DMQuestion::DMQuestion(std::string_view type_, DMContent instructions_,
                       std::optional<DMCriteria> criteria_)
    : DMQuestion(question_type_from_text(type_), std::move(instructions_), std::move(criteria_)) {}

DMQuestion::DMQuestion(std::string_view type_, DMContent instructions_)
    : DMQuestion(question_type_from_text(type_), std::move(instructions_), std::nullopt) {}

DMQuestion::DMQuestion(const DMQuestion& other) = default;
DMQuestion::DMQuestion(DMQuestion&& other) noexcept = default;
DMQuestion& DMQuestion::operator=(const DMQuestion& other) = default;
DMQuestion& DMQuestion::operator=(DMQuestion&& other) noexcept = default;
DMQuestion::~DMQuestion() = default;

DMQuestion DMQuestion::noul(DMContent instructions) {
  return DMQuestion(DMQuestionType::NOUL, std::move(instructions), std::nullopt);
}
// Lifts the optional mapping into the optional variant. An empty optional stays empty, which gives
// the same question as the overload without criteria.
DMQuestion DMQuestion::noul(DMContent instructions, std::optional<DMCriteriaMap> criteria) {
  std::optional<DMCriteria> c;
  if (criteria) c = std::move(*criteria);
  return DMQuestion(DMQuestionType::NOUL, std::move(instructions), std::move(c));
}
// An empty mapping throws CHOICE_MESSAGE from the constructor; score treats an empty list the same
// way with its own message.
DMQuestion DMQuestion::choice(DMContent instructions, DMCriteriaMap criteria) {
  return DMQuestion(DMQuestionType::CHOICE, std::move(instructions), std::move(criteria));
}
DMQuestion DMQuestion::score(DMContent instructions, DMCriteriaList criteria) {
  return DMQuestion(DMQuestionType::SCORE, std::move(instructions), std::move(criteria));
}

// Null attachments are looked for before the shape is judged, so a question with both problems
// reports the attachment. Entries are named by label or index, such as "criteria.billing" or
// "criteria.0", and labels without a description are skipped.
void DMQuestion::validate() const {
  check_content(instructions, "DMQuestion", "instructions");
  if (criteria) {
    if (const auto* map = std::get_if<DMCriteriaMap>(&*criteria)) {
      for (const auto& [label, description] : *map) {
        if (description) check_content(*description, "DMQuestion", "criteria." + label);
      }
    } else {
      const auto& list = std::get<DMCriteriaList>(*criteria);
      for (std::size_t i = 0; i < list.size(); ++i) {
        check_content(list[i], "DMQuestion", "criteria." + std::to_string(i));
      }
    }
  }
  validate_criteria();
}

const DMQuestion& DMQuestion::validate_criteria() const {
  // Both pointers are null when there are no criteria, and at most one is set otherwise. The tests
  // below rely on that to catch missing, wrong-kind and empty criteria in one condition.
  const auto* map = criteria ? std::get_if<DMCriteriaMap>(&*criteria) : nullptr;
  const auto* list = criteria ? std::get_if<DMCriteriaList>(&*criteria) : nullptr;
  // A noul question may go without criteria. If it has them they must be a mapping, which may be
  // empty or name just one of the two labels; the match is exact, so "True" is refused.
  if (type == DMQuestionType::NOUL && criteria) {
    if (!map) throw qorv_core::ValueError(std::string(NOUL_MESSAGE));
    for (const auto& [label, description] : *map) {
      if (label != "true" && label != "false")
        throw qorv_core::ValueError(std::string(NOUL_MESSAGE));
    }
  }
  // `!map` comes first so that the pointer is not followed when it is null.
  if (type == DMQuestionType::CHOICE && (!map || map->empty())) {
    throw qorv_core::ValueError(std::string(CHOICE_MESSAGE));
  }
  if (type == DMQuestionType::SCORE && (!list || list->empty())) {
    throw qorv_core::ValueError(std::string(SCORE_MESSAGE));
  }
  return *this;
}

// Checks run in a fixed order and the first failure is the one reported: shape, unknown keys,
// type, instructions, criteria, then the constructor's rules. For example, type "choice" with
// criteria ["a"] reads without trouble up to the constructor, which throws CHOICE_MESSAGE.
DMQuestion DMQuestion::from_json(const Json& j) {
  detail::require_mapping("DMQuestion", j);
  detail::forbid_extra_fields("DMQuestion", j, {"type", "instructions", "criteria"});
  auto type = j.find("type");
  if (type == j.end()) detail::throw_field_error("DMQuestion", "type", "Field required");
  if (!type->is_string()) {
    detail::throw_field_error("DMQuestion", "type",
                              "Input should be 'noul', 'choice' or 'score', got " + py_repr(*type));
  }
  const DMQuestionType question_type = question_type_from_text(type->get<std::string>());
  auto instructions = j.find("instructions");
  if (instructions == j.end()) {
    detail::throw_field_error("DMQuestion", "instructions", "Field required");
  }
  DMContent content = dm_content_from_json(*instructions, "DMQuestion.instructions");
  std::optional<DMCriteria> criteria;
  // A missing key leaves the criteria empty, the same result as an explicit null.
  if (auto it = j.find("criteria"); it != j.end()) criteria = criteria_from_json(*it);
  return DMQuestion(question_type, std::move(content), std::move(criteria));
}

Json DMQuestion::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["instructions"] = dm_content_to_json(instructions);
  j["criteria"] = criteria_to_json(criteria);
  return j;
}

bool DMQuestion::operator==(const DMQuestion& other) const {
  return type == other.type && dm_content_equal(instructions, other.instructions) &&
         criteria_equal(criteria, other.criteria);
}

std::string DMQuestion::repr() const {
  return question_fields(*this).repr("DMQuestion");
}
std::string DMQuestion::str() const {
  return question_fields(*this).str();
}

// The questions are not visited, since each was validated when it was constructed; one edited
// afterwards needs its own validate call.
void DMInput::validate() const {
  check_content(state, "DMInput", "state");
  check_optional_mapping(hyperparameters, "hyperparameters");
  check_optional_mapping(trace_attributes, "trace_attributes");
}

DMInput DMInput::from_json(const Json& j) {
  detail::require_mapping("DMInput", j);
  detail::forbid_extra_fields("DMInput", j,
                              {"state", "questions", "hyperparameters", "trace_attributes"});
  DMInput out;
  auto state = j.find("state");
  if (state == j.end()) detail::throw_field_error("DMInput", "state", "Field required");
  out.state = dm_content_from_json(*state, "DMInput.state");
  auto questions = j.find("questions");
  if (questions == j.end()) detail::throw_field_error("DMInput", "questions", "Field required");
  if (!questions->is_object()) {
    detail::throw_field_error("DMInput", "questions",
                              "Input should be a valid dictionary, got " + py_repr(*questions));
  }
  for (const auto& [name, q] : questions->items()) {
    // A question's error names just its own fields, so it is raised again under "questions." plus
    // the name to tell which entry failed.
    try {
      out.questions.set(name, DMQuestion::from_json(q));
    } catch (const qorv_core::Exception& e) {
      detail::throw_field_error("DMInput", "questions." + name, e.message());
    }
  }
  for (auto [field, slot] : {std::pair{"hyperparameters", &out.hyperparameters},
                             std::pair{"trace_attributes", &out.trace_attributes}}) {
    auto it = j.find(field);
    // Missing and null both leave the optional unset, so the two spellings give equal inputs.
    // Values of a wrong kind are copied as they are and refused by validate below.
    if (it == j.end() || it->is_null()) continue;
    *slot = *it;
  }
  out.validate();
  return out;
}

// The four keys are written even when an optional is unset.
Json DMInput::to_json() const {
  Json j = Json::object();
  j["state"] = dm_content_to_json(state);
  Json qs = Json::object();
  for (const auto& [name, q] : questions) qs[name] = q.to_json();
  j["questions"] = std::move(qs);
  j["hyperparameters"] = hyperparameters;
  j["trace_attributes"] = trace_attributes;
  return j;
}

bool DMInput::operator==(const DMInput& other) const {
  return dm_content_equal(state, other.state) && questions == other.questions &&
         hyperparameters == other.hyperparameters && trace_attributes == other.trace_attributes;
}

std::string DMInput::repr() const {
  return input_fields(*this).repr("DMInput");
}
std::string DMInput::str() const {
  return input_fields(*this).str();
}

std::ostream& operator<<(std::ostream& os, const DMQuestion& v) {
  return os << v.str();
}
std::ostream& operator<<(std::ostream& os, const DMInput& v) {
  return os << v.str();
}

}  // namespace qorv_inference::schema
