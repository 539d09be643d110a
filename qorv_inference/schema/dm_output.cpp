/*
 * Reads, validates, writes and prints the answers of a decision model and the output that gathers
 * them by name. DMOutput's from_json passes each entry to dm_answer_from_json, which picks the
 * answer type from the "type" tag and runs that type's from_json. These readers fill a local
 * object, validate it and assign it to the caller's object last, so a failed read leaves the
 * target unchanged. The writers turn integer keys into text and read_int_key turns them back.
 */
#include "qorv_inference/schema/dm_output.hpp"

#include <charconv>
#include <cmath>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

// Both ends are allowed. The test is written as a negated range because NaN fails every
// comparison: `p < 0.0 || p > 1.0` would let it through.
void check_probability(std::string_view type_name, const std::string& field, double p) {
  if (!(p >= 0.0 && p <= 1.0)) {
    detail::throw_field_error(type_name, field,
                              "Input should be between 0 and 1, got " + py_repr(p));
  }
}

// The tag is an ordinary field, so it can disagree with the struct that holds it; validate uses
// this to refuse such an answer.
void check_tag(std::string_view type_name, DMQuestionType actual, DMQuestionType expected) {
  if (actual != expected) {
    detail::throw_field_error(
        type_name, "type",
        "Input should be " + py_repr(to_string(expected)) + ", got " + py_repr(to_string(actual)));
  }
}

// Strict: a JSON number (integers are numbers too), never a boolean or a text.
double read_number(std::string_view type_name, const std::string& field, const Json& j) {
  if (!j.is_number()) {
    detail::throw_field_error(type_name, field,
                              "Input should be a valid number, got " + py_repr(j));
  }
  return j.get<double>();
}

// A missing key and null both mean no value, while 0 is a real value. A text such as "0.5" is
// refused by read_number.
std::optional<double> read_optional_number(std::string_view type_name, const Json& j,
                                           const char* field) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return read_number(type_name, field, *it);
}

// JSON object keys are text, so integer keys have to be parsed. The whole key must be used up:
// "12" and "-3" pass, "12a" stops early, and "+3" or " 3" fail because from_chars skips neither a
// plus sign nor spaces. A number too large for 64 bits sets `ec` and is refused too.
std::int64_t read_int_key(std::string_view type_name, const std::string& field,
                          const std::string& key) {
  std::int64_t out = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, out);
  if (key.empty() || ec != std::errc() || ptr != end) {
    detail::throw_field_error(type_name, field + "." + key,
                              "Input should be a valid integer key, got " + py_repr(key));
  }
  return out;
}

// A missing tag is accepted, as the caller has already settled on the type; the answer then keeps
// its default tag, which validate still checks. A tag that is present must be the expected text,
// so null is refused.
void read_tag(std::string_view type_name, const Json& j, DMQuestionType expected) {
  auto it = j.find("type");
  if (it == j.end()) return;
  if (!it->is_string() || it->get<std::string>() != to_string(expected)) {
    detail::throw_field_error(
        type_name, "type",
        "Input should be " + py_repr(to_string(expected)) + ", got " + py_repr(*it));
  }
}

std::string optional_repr(const std::optional<double>& v) {
  return v ? py_repr(*v) : "None";
}
std::string tag_repr(DMQuestionType t) {
  return detail::enum_member_repr("DMQuestionType", to_string(t));
}

// Prints entries in the map's own order, for example {1: 0.25, 2: 0.75} for integer keys.
// `value_repr` renders the values, which lets one template serve numbers, legend values and whole
// answers.
template <typename Map, typename F>
std::string map_repr(const Map& map, F&& value_repr) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    // Decided at compile time because std::to_string does not accept a string, so a plain `if`
    // would not compile for text keys.
    if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::string>) {
      out += (first ? "" : ", ") + py_repr(k) + ": " + value_repr(v);
    } else {
      out += (first ? "" : ", ") + std::to_string(k) + ": " + value_repr(v);
    }
    first = false;
  }
  return out + "}";
}

}  // namespace

void NoulAnswer::validate() const {
  check_tag("NoulAnswer", type, DMQuestionType::NOUL);
  check_probability("NoulAnswer", "noul", noul);
}
std::string NoulAnswer::repr() const {
  return "NoulAnswer(type=" + tag_repr(type) + ", noul=" + py_repr(noul) + ")";
}

// An unset confidence is skipped. Each probability is judged alone: neither their sum nor whether
// `choice` is among the labels is looked at.
void ChoiceAnswer::validate() const {
  check_tag("ChoiceAnswer", type, DMQuestionType::CHOICE);
  if (confidence) check_probability("ChoiceAnswer", "confidence", *confidence);
  for (const auto& [label, p] : probabilities) {
    check_probability("ChoiceAnswer", "probabilities." + label, p);
  }
}
std::string ChoiceAnswer::repr() const {
  return "ChoiceAnswer(type=" + tag_repr(type) + ", choice=" + py_repr(choice) +
         ", confidence=" + optional_repr(confidence) +
         ", probabilities=" + map_repr(probabilities, [](double p) { return py_repr(p); }) + ")";
}

// The score itself has no range check here; confidence and the probabilities must lie between 0
// and 1.
void ScoreAnswer::validate() const {
  check_tag("ScoreAnswer", type, DMQuestionType::SCORE);
  if (confidence) check_probability("ScoreAnswer", "confidence", *confidence);
  for (const auto& [score_value, p] : probabilities) {
    check_probability("ScoreAnswer", "probabilities." + std::to_string(score_value), p);
  }
}
std::string ScoreAnswer::repr() const {
  return "ScoreAnswer(type=" + tag_repr(type) + ", score=" + py_repr(score) +
         ", confidence=" + optional_repr(confidence) +
         ", legend=" + map_repr(legend, [](const DMValue& v) { return v.repr(); }) +
         ", probabilities=" + map_repr(probabilities, [](double p) { return py_repr(p); }) + ")";
}

// The tag is a text here rather than a DMQuestionType, hence the direct comparison instead of
// check_tag.
void RefusalAnswer::validate() const {
  if (type != REFUSAL_ANSWER_TYPE) {
    detail::throw_field_error("RefusalAnswer", "type",
                              "Input should be 'refusal', got " + py_repr(type));
  }
}
std::string RefusalAnswer::repr() const {
  return "RefusalAnswer(type=" + py_repr(type) + ")";
}

DMAnswer dm_answer_from_json(const Json& j) {
  detail::require_mapping("DMAnswer", j);
  auto it = j.find("type");
  if (it == j.end()) detail::throw_field_error("DMAnswer", "type", "Field required");
  // A tag that is not text matches none of the cases below, and the final error then prints the
  // original JSON value.
  const std::string tag = it->is_string() ? it->get<std::string>() : std::string();
  // get calls the from_json overload for that answer type further down, so the tag is checked a
  // second time there and any failure surfaces from here.
  if (tag == "noul") return j.get<NoulAnswer>();
  if (tag == "choice") return j.get<ChoiceAnswer>();
  if (tag == "score") return j.get<ScoreAnswer>();
  if (tag == REFUSAL_ANSWER_TYPE) return j.get<RefusalAnswer>();
  detail::throw_field_error("DMAnswer", "type",
                            "Input tag " + py_repr(*it) +
                                " does not match any of the expected tags: 'noul', 'choice', "
                                "'score', 'refusal'");
}

// The Json constructor picks the to_json overload of whichever answer is held, so a new
// alternative needs its own overload.
Json dm_answer_to_json(const DMAnswer& answer) {
  return std::visit([](const auto& a) { return Json(a); }, answer);
}

std::string dm_answer_repr(const DMAnswer& answer) {
  return std::visit([](const auto& a) { return a.repr(); }, answer);
}

// Stops at the first problem. An error from an answer names its type and field but not the key it
// is stored under; that name is added just when reading from JSON.
void DMOutput::validate() const {
  for (const auto& [name, answer] : answers) {
    std::visit([](const auto& a) { a.validate(); }, answer);
  }
  if (token_usage) token_usage->validate();
  // Negated like the probability check, so NaN is refused while 0 passes.
  if (duration && !(*duration >= 0.0)) {
    detail::throw_field_error(
        "DMOutput", "duration",
        "Input should be greater than or equal to 0, got " + py_repr(*duration));
  }
  if (!metadata.is_object()) {
    detail::throw_field_error("DMOutput", "metadata",
                              "Input should be a valid dictionary, got " + py_repr(metadata));
  }
}

std::string DMOutput::repr() const {
  return "DMOutput(answers=" +
         map_repr(answers, [](const DMAnswer& a) { return dm_answer_repr(a); }) +
         ", token_usage=" + (token_usage ? token_usage->repr() : "None") +
         ", duration=" + optional_repr(duration) + ", metadata=" + py_repr(metadata) + ")";
}

// Differs from repr in leaving out the type name and separating fields with spaces; the answers
// inside are still printed in their repr form.
std::string DMOutput::str() const {
  return "answers=" + map_repr(answers, [](const DMAnswer& a) { return dm_answer_repr(a); }) +
         " token_usage=" + (token_usage ? token_usage->repr() : "None") +
         " duration=" + optional_repr(duration) + " metadata=" + py_repr(metadata);
}

void to_json(Json& j, const NoulAnswer& v) {
  j = Json{{"type", v.type}, {"noul", v.noul}};
}
void from_json(const Json& j, NoulAnswer& v) {
  detail::require_mapping("NoulAnswer", j);
  detail::forbid_extra_fields("NoulAnswer", j, {"type", "noul"});
  read_tag("NoulAnswer", j, DMQuestionType::NOUL);
  NoulAnswer out;
  auto it = j.find("noul");
  if (it == j.end()) detail::throw_field_error("NoulAnswer", "noul", "Field required");
  out.noul = read_number("NoulAnswer", "noul", *it);
  out.validate();
  v = out;
}

void to_json(Json& j, const ChoiceAnswer& v) {
  Json probabilities = Json::object();
  for (const auto& [label, p] : v.probabilities) probabilities[label] = p;
  j = Json{{"type", v.type},
           {"choice", v.choice},
           {"confidence", v.confidence},
           {"probabilities", std::move(probabilities)}};
}
void from_json(const Json& j, ChoiceAnswer& v) {
  detail::require_mapping("ChoiceAnswer", j);
  detail::forbid_extra_fields("ChoiceAnswer", j, {"type", "choice", "confidence", "probabilities"});
  read_tag("ChoiceAnswer", j, DMQuestionType::CHOICE);
  ChoiceAnswer out;
  detail::read_text("ChoiceAnswer", j, "choice", out.choice, true);
  out.confidence = read_optional_number("ChoiceAnswer", j, "confidence");
  if (auto it = j.find("probabilities"); it != j.end()) {
    // Leaving the key out gives an empty mapping, but null is refused here, unlike for confidence.
    if (!it->is_object()) {
      detail::throw_field_error("ChoiceAnswer", "probabilities",
                                "Input should be a valid dictionary, got " + py_repr(*it));
    }
    for (const auto& [label, p] : it->items()) {
      out.probabilities.set(label, read_number("ChoiceAnswer", "probabilities." + label, p));
    }
  }
  out.validate();
  v = std::move(out);
}

void to_json(Json& j, const ScoreAnswer& v) {
  Json legend = Json::object();
  // JSON needs text keys, so 3 is written as "3" and read_int_key restores it.
  for (const auto& [k, d] : v.legend) legend[std::to_string(k)] = d.to_json();
  Json probabilities = Json::object();
  for (const auto& [k, p] : v.probabilities) probabilities[std::to_string(k)] = p;
  j = Json{{"type", v.type},
           {"score", v.score},
           {"confidence", v.confidence},
           {"legend", std::move(legend)},
           {"probabilities", std::move(probabilities)}};
}
void from_json(const Json& j, ScoreAnswer& v) {
  detail::require_mapping("ScoreAnswer", j);
  detail::forbid_extra_fields("ScoreAnswer", j,
                              {"type", "score", "confidence", "legend", "probabilities"});
  read_tag("ScoreAnswer", j, DMQuestionType::SCORE);
  ScoreAnswer out;
  auto it = j.find("score");
  if (it == j.end()) detail::throw_field_error("ScoreAnswer", "score", "Field required");
  out.score = read_number("ScoreAnswer", "score", *it);
  out.confidence = read_optional_number("ScoreAnswer", j, "confidence");
  // One loop serves both mappings because their keys follow the same integer rule. Each may be
  // left out, but null or a list is refused.
  for (const char* field : {"legend", "probabilities"}) {
    auto m = j.find(field);
    if (m == j.end()) continue;
    if (!m->is_object()) {
      detail::throw_field_error("ScoreAnswer", field,
                                "Input should be a valid dictionary, got " + py_repr(*m));
    }
    for (const auto& [key, value] : m->items()) {
      const std::int64_t score_value = read_int_key("ScoreAnswer", field, key);
      // Wrapped in a string_view so that the text is compared; `field == "legend"` would compare
      // two pointers.
      if (std::string_view(field) == "legend") {
        // DMValue's message has no location, so the error is raised again with one, such as
        // "legend.3".
        try {
          out.legend[score_value] = DMValue::from_json(value);
        } catch (const qorv_core::Exception& e) {
          detail::throw_field_error("ScoreAnswer", std::string(field) + "." + key, e.message());
        }
      } else {
        // Keys are stored by number, so "1" and "01" land on the same entry and the one visited
        // later replaces the other.
        out.probabilities[score_value] =
            read_number("ScoreAnswer", std::string(field) + "." + key, value);
      }
    }
  }
  // The readers above check kinds, not ranges: a probability of 1.5 gets this far and is refused
  // here.
  out.validate();
  v = std::move(out);
}

void to_json(Json& j, const RefusalAnswer& v) {
  j = Json{{"type", v.type}};
}
void from_json(const Json& j, RefusalAnswer& v) {
  detail::require_mapping("RefusalAnswer", j);
  detail::forbid_extra_fields("RefusalAnswer", j, {"type"});
  // A local is used here as well, so a wrong tag throws before the caller's object is touched.
  RefusalAnswer out;
  detail::read_text("RefusalAnswer", j, "type", out.type);
  out.validate();
  v = out;
}

void to_json(Json& j, const DMOutput& v) {
  Json answers = Json::object();
  for (const auto& [name, a] : v.answers) answers[name] = dm_answer_to_json(a);
  // Whatever `j` held is replaced by an empty object first, then the four keys are written,
  // whether or not the optional ones are set.
  j = Json::object();
  j["answers"] = std::move(answers);
  j["token_usage"] = v.token_usage;
  j["duration"] = v.duration;
  j["metadata"] = v.metadata;
}

void from_json(const Json& j, DMOutput& v) {
  detail::require_mapping("DMOutput", j);
  detail::forbid_extra_fields("DMOutput", j, {"answers", "token_usage", "duration", "metadata"});
  DMOutput out;
  auto answers = j.find("answers");
  if (answers == j.end()) detail::throw_field_error("DMOutput", "answers", "Field required");
  if (!answers->is_object()) {
    detail::throw_field_error("DMOutput", "answers",
                              "Input should be a valid dictionary, got " + py_repr(*answers));
  }
  for (const auto& [name, a] : answers->items()) {
    // Adds the answer's name, for example "answers.team", to an error that would otherwise mention
    // just the answer's own fields.
    try {
      out.answers.set(name, dm_answer_from_json(a));
    } catch (const qorv_core::Exception& e) {
      detail::throw_field_error("DMOutput", "answers." + name, e.message());
    }
  }
  // Null counts as no usage, the same as a missing key. Anything else must parse as TokenUsage,
  // and a failure is reported under "token_usage".
  if (auto it = j.find("token_usage"); it != j.end() && !it->is_null()) {
    try {
      out.token_usage = it->get<TokenUsage>();
    } catch (const qorv_core::Exception& e) {
      detail::throw_field_error("DMOutput", "token_usage", e.message());
    }
  }
  out.duration = read_optional_number("DMOutput", j, "duration");
  detail::read_mapping("DMOutput", j, "metadata", out.metadata);
  // The answers were validated while being read, so this pass matters mostly for the duration,
  // whose sign has not been tested yet.
  out.validate();
  v = std::move(out);
}

// Compares member by member, so two outputs with equal answers still differ if their duration or
// metadata differ.
bool DMOutput::operator==(const DMOutput&) const = default;

std::ostream& operator<<(std::ostream& os, const DMOutput& v) {
  return os << v.str();
}

}  // namespace qorv_inference::schema
