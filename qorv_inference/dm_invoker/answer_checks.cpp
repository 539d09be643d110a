#include "qorv_inference/dm_invoker/answer_checks.hpp"

#include <cmath>
#include <exception>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/dm_invoker/dm_invoker.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::dm_invoker::detail {

namespace {

std::string number_text(double value) {
  return qorv_core::py_repr(value);
}

std::string type_text(const qorv_inference::schema::DMAnswer& answer) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, qorv_inference::schema::RefusalAnswer>) {
          return a.type;
        } else {
          return std::string(qorv_core::enum_text(a.type));
        }
      },
      answer);
}

// The question's choice labels, or empty when its criteria are not a mapping.
const qorv_inference::schema::DMCriteriaMap* labels_of(
    const qorv_inference::schema::DMQuestion& question) {
  return question.criteria ? std::get_if<qorv_inference::schema::DMCriteriaMap>(&*question.criteria)
                           : nullptr;
}

std::size_t levels_of(const qorv_inference::schema::DMQuestion& question) {
  const auto* list = question.criteria
                         ? std::get_if<qorv_inference::schema::DMCriteriaList>(&*question.criteria)
                         : nullptr;
  return list ? list->size() : 0;
}

std::string probability_misfit(double value) {
  if (std::isnan(value) || value < 0.0 || value > 1.0) {
    return "a probability of " + number_text(value) + ", outside [0, 1]";
  }
  return {};
}

}  // namespace

std::string answer_misfit(const std::string& name,
                          const qorv_inference::schema::DMQuestion& question,
                          const qorv_inference::schema::DMAnswer& answer) {
  if (std::holds_alternative<qorv_inference::schema::RefusalAnswer>(answer)) return {};
  const std::string asked = std::string(qorv_core::enum_text(question.type));
  const std::string head = "The answer to the question " + qorv_core::py_repr(name) + " (" + asked +
                           ") does not fit it: ";
  const std::string given = type_text(answer);
  if (given != asked) return head + "it is a " + given + " answer.";
  std::string why;
  if (const auto* noul = std::get_if<qorv_inference::schema::NoulAnswer>(&answer)) {
    why = probability_misfit(noul->noul);
  } else if (const auto* choice = std::get_if<qorv_inference::schema::ChoiceAnswer>(&answer)) {
    const auto* labels = labels_of(question);
    if (labels && !labels->contains(choice->choice)) {
      why = "the choice " + qorv_core::py_repr(choice->choice) + " is none of its choices";
    }
    for (const auto& [label, p] : choice->probabilities) {
      if (!why.empty()) break;
      if (labels && !labels->contains(label)) {
        why = "the probability key " + qorv_core::py_repr(label) + " is none of its choices";
      } else if (auto bad = probability_misfit(p); !bad.empty()) {
        why = bad + " for " + qorv_core::py_repr(label);
      }
    }
    if (why.empty() && choice->confidence) why = probability_misfit(*choice->confidence);
  } else if (const auto* score = std::get_if<qorv_inference::schema::ScoreAnswer>(&answer)) {
    const std::size_t levels = levels_of(question);
    if (std::isnan(score->score) || score->score != std::floor(score->score) ||
        score->score < 1.0 || score->score > static_cast<double>(levels)) {
      why = "the score " + number_text(score->score) + " is not a whole number from 1 to " +
            std::to_string(levels);
    }
    for (const auto& [level, p] : score->probabilities) {
      if (!why.empty()) break;
      if (level < 1 || static_cast<std::size_t>(level) > levels) {
        why = "the probability key " + std::to_string(level) + " is not a level from 1 to " +
              std::to_string(levels);
      } else if (auto bad = probability_misfit(p); !bad.empty()) {
        why = bad + " for " + std::to_string(level);
      }
    }
    if (why.empty() && score->confidence) why = probability_misfit(*score->confidence);
  }
  return why.empty() ? std::string() : head + why + ".";
}

void check_answers(
    const BaseDMInvoker& invoker,
    const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion>& questions,
    const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer>& answers) {
  for (const auto& [name, answer] : answers) {
    const qorv_inference::schema::DMQuestion* question = questions.find(name);
    if (!question) continue;
    std::string misfit = answer_misfit(name, *question, answer);
    if (misfit.empty()) continue;
    std::exception_ptr cause = std::make_exception_ptr(qorv_core::ValueError(std::move(misfit)));
    throw exceptions::InvokerRuntimeError({.message = "Failed to parse decisions model output.",
                                           .class_name = invoker.class_name(),
                                           .error = cause});
  }
}

}  // namespace qorv_inference::dm_invoker::detail
