// OpenAIDMInvoker's reading of a Decisions response: typed answers and token usage.
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/schema/openai.hpp"
#include "qorv_inference/observability/tracing.hpp"

namespace qorv_inference::dm_invoker {

namespace od = schema::openai;
using qorv_core::Json;

namespace {

// Presence is all this checks: a null value counts as found and is returned, so callers test the
// type themselves. The result is a reference into the given object and lives only as long as that
// does.
const Json& required(const Json& object, std::string_view key) {
  if (!object.is_object()) throw qorv_core::TypeError("The answer is not an object.");
  const auto it = object.find(key);
  if (it == object.end()) throw qorv_core::KeyError(std::string(key));
  return *it;
}

// Absent and null both mean "not given"; a value of another type is an error rather than being
// dropped.
std::optional<double> optional_number(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw qorv_core::TypeError(std::string(key) + " must be a number.");
  return it->get<double>();
}

double number(const Json& value, std::string_view key) {
  if (!value.is_number()) throw qorv_core::TypeError(std::string(key) + " must be a number.");
  return value.get<double>();
}

// An absent list counts as empty; a null one is no list.
const Json& probability_entries(const Json& answer) {
  // Static because the caller receives a reference, which must outlive this call.
  static const Json empty = Json::array();
  const auto it = answer.find(od::Key::PROBABILITIES);
  if (it == answer.end()) return empty;
  if (!it->is_array()) throw qorv_core::TypeError("probabilities must be a list.");
  return *it;
}

// A fractional form is refused even when its value is whole: 12 passes, 12.0 throws. Absent or
// null gives nullopt, which read_usage turns into 0.
std::optional<std::int64_t> count(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer())
    throw qorv_core::TypeError(std::string(key) + " must be an integer.");
  return it->get<std::int64_t>();
}

// A breakdown that is absent or not an object reads as empty, so its counts become 0. This is more
// lenient than for the usage object itself, where a wrong type throws.
const Json& details(const Json& usage, std::string_view key) {
  static const Json empty = Json::object();
  const auto it = usage.find(key);
  return it == usage.end() || !it->is_object() ? empty : *it;
}

// The usage as the API reports it; throws the record's ValueError when its counts cannot
// be reconciled (cached and cache-write above the input, reasoning above the output).
std::optional<qorv_inference::schema::TokenUsage> read_usage(const Json& response) {
  // For a response that is not an object the iterator is only a placeholder: the next line tests
  // is_object() first and returns before looking at it.
  const auto it = response.is_object() ? response.find(od::Key::USAGE) : response.end();
  if (!response.is_object() || it == response.end() || it->is_null()) return std::nullopt;
  const Json& usage = *it;
  if (!usage.is_object()) throw qorv_core::TypeError("usage must be an object.");
  const Json& input = details(usage, od::Key::INPUT_TOKENS_DETAILS);
  const Json& output = details(usage, od::Key::OUTPUT_TOKENS_DETAILS);
  // Missing counts are passed as 0. With input 100, output 20 and 30 cached tokens reported and
  // nothing else, the call is from_token_details(100, 20, 30, 0, 0).
  return qorv_inference::schema::TokenUsage::from_token_details(
      count(usage, od::Key::INPUT_TOKENS).value_or(0),
      count(usage, od::Key::OUTPUT_TOKENS).value_or(0),
      count(input, od::Key::CACHED_TOKENS).value_or(0),
      count(input, od::Key::CACHE_WRITE_TOKENS).value_or(0),
      count(output, od::Key::REASONING_TOKENS).value_or(0));
}

}  // namespace

// Turns the answers list into a map keyed by each answer's own name, entered in list order. There
// is no partial result: one bad entry throws and the whole response fails.
qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer>
OpenAIDMInvoker::_process_answers(const Json& response) const {
  if (!response.is_object()) throw qorv_core::TypeError("The Decisions response is not an object.");
  const Json& answers = required(response, od::Key::ANSWERS);
  if (!answers.is_array()) throw qorv_core::TypeError("answers must be a list.");
  qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> out;
  for (const auto& answer : answers) {
    // The name is checked here because _process_answer never looks at it; a null or numeric name
    // is refused like a missing one.
    const auto name = answer.is_object() ? answer.find(od::Key::NAME) : answer.end();
    if (!answer.is_object() || name == answer.end() || !name->is_string()) {
      throw qorv_core::ValueError("Answer does not contain a question name.");
    }
    out.set(name->get<std::string>(), _process_answer(answer));
  }
  return out;
}

// Picks the answer record from the type text, fills it from the JSON and, for all but a refusal,
// runs the record's validate() before returning it. It expects an object, which _process_answers
// has already ensured.
qorv_inference::schema::DMAnswer OpenAIDMInvoker::_process_answer(const Json& answer) {
  const auto type_it = answer.find(od::Key::TYPE);
  // Any type value is reduced to text so that the final error can show it: an absent or null type
  // reads as "None", and the number 7 as "7".
  const std::string type =
      type_it == answer.end() || type_it->is_null()
          ? "None"
          : (type_it->is_string() ? type_it->get<std::string>() : type_it->dump());
  // Returned before any other field is read, so a refusal needs nothing but its type.
  if (type == od::OutputType::REFUSAL) return qorv_inference::schema::RefusalAnswer{};
  if (type == od::OutputType::PREDICATE) {
    qorv_inference::schema::NoulAnswer noul;
    // The check by required lets a null through; number then rejects it, so a null probability is
    // a TypeError and a missing one a KeyError.
    noul.noul = number(required(answer, od::Key::PROBABILITY), od::Key::PROBABILITY);
    noul.validate();
    return noul;
  }
  if (type == od::OutputType::CHOICE) {
    qorv_inference::schema::ChoiceAnswer choice;
    // An absent list leaves the probabilities empty at this point; whether that is acceptable is
    // left to validate() below.
    for (const auto& entry : probability_entries(answer)) {
      const Json& value = required(entry, od::Key::VALUE);
      if (!value.is_string()) throw qorv_core::TypeError("A choice value must be a string.");
      choice.probabilities.set(value.get<std::string>(),
                               number(required(entry, od::Key::PROBABILITY), od::Key::PROBABILITY));
    }
    const Json& chosen = required(answer, od::Key::CHOICE);
    if (!chosen.is_string()) throw qorv_core::TypeError("choice must be a string.");
    choice.choice = chosen.get<std::string>();
    // Confidence may be missing or null and then stays unset, unlike the chosen value above, which
    // must be present.
    choice.confidence = optional_number(answer, od::Key::CONFIDENCE);
    choice.validate();
    return choice;
  }
  if (type == od::OutputType::SCORE) {
    qorv_inference::schema::ScoreAnswer score;
    const Json& entries = probability_entries(answer);
    // The first of two passes over the same entries. It proves that each value is an integer,
    // which the second pass relies on when it reads the value again without a check.
    for (const auto& entry : entries) {
      const Json& value = required(entry, od::Key::VALUE);
      if (!value.is_number_integer())
        throw qorv_core::TypeError("A score level must be an integer.");
      // Levels are the keys, so a level listed twice keeps its last probability.
      score.probabilities[value.get<std::int64_t>()] =
          number(required(entry, od::Key::PROBABILITY), od::Key::PROBABILITY);
    }
    // Labels are read only once all levels and probabilities have passed. An entry with value 3,
    // probability 0.7 and label "good" gives probabilities[3] = 0.7 and legend[3] = "good". Each
    // entry must carry a label, or required throws.
    for (const auto& entry : entries) {
      const Json& label = required(entry, od::Key::LABEL);
      score.legend[entry.at(od::Key::VALUE).get<std::int64_t>()] =
          qorv_inference::schema::DMValue::from_json(label);
    }
    score.score = number(required(answer, od::Key::SCORE), od::Key::SCORE);
    score.confidence = optional_number(answer, od::Key::CONFIDENCE);
    score.validate();
    return score;
  }
  throw qorv_core::ValueError("The answer has an unknown type: " + type);
}

// Only a ValueError, meaning counts that contradict each other, is turned into "no usage"; other
// exception types pass through to the caller.
std::optional<qorv_inference::schema::TokenUsage> OpenAIDMInvoker::_process_usage(
    const Json& response) const {
  try {
    return read_usage(response);
  } catch (const qorv_core::ValueError& e) {
    // The answers were paid for: keep them, and say in the metadata why there is no usage.
    _logger().warning("The Decisions usage is inconsistent and is dropped: %s",
                      std::string(e.what()));
    return std::nullopt;
  }
}

// Reads the usage a second time just to learn whether it throws; the counts are discarded. Both
// methods call read_usage on the response, so the invalid status is set in the same case in which
// _process_usage drops the usage. A response without usage gets no status, and the metadata stays
// an empty object.
Json OpenAIDMInvoker::_process_metadata(const Json& response) const {
  Json metadata = Json::object();
  try {
    read_usage(response);
  } catch (const qorv_core::ValueError& e) {
    metadata[observability::SpanAttribute::USAGE_STATUS] = "invalid";
    metadata[observability::SpanAttribute::USAGE_INVALID_REASON] = e.what();
  }
  return metadata;
}

}  // namespace qorv_inference::dm_invoker
