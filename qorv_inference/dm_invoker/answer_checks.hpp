// Whether each decision answer fits the question it answers: its type is the question's (a
// refusal fits any), a choice is one of the question's choices, a score a whole number among
// its levels (1 to the number of criteria), probability keys among the question's labels or
// levels and each in [0, 1]. An answer that does not fit is not returned as the answer.
//
//   qorv_inference::schema::DMOutput output = invoker._process_output(response);
//   qorv_inference::dm_invoker::detail::check_answers(invoker, dm_input.questions, output.answers);
#pragma once

#include "qorv_inference/schema/dm_input.hpp"
#include "qorv_inference/schema/dm_output.hpp"

namespace qorv_inference::dm_invoker {
class BaseDMInvoker;
}  // namespace qorv_inference::dm_invoker

namespace qorv_inference::dm_invoker::detail {

// The parse error of a failed output assembly (InvokerRuntimeError "Failed to parse
// decisions model output." of the invoker's class), its cause a ValueError naming the
// question and the value, at the first answer that does not fit. Answers to questions not
// asked are left alone.
void check_answers(
    const BaseDMInvoker& invoker,
    const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion>& questions,
    const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer>& answers);

// The same check for one answer: the ValueError's text, or empty when it fits.
std::string answer_misfit(const std::string& name,
                          const qorv_inference::schema::DMQuestion& question,
                          const qorv_inference::schema::DMAnswer& answer);

}  // namespace qorv_inference::dm_invoker::detail
