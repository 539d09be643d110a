/*
 * Instantiates the option holders for the language-model settings in one source file, through one
 * alias and one macro line for each held type.
 */
#include "qorv_inference/lm_invoker/lm_invoker_options.hpp"

#include <optional>
#include <vector>

#include "qorv_inference/invoker_core/option_holder_detail.hpp"

namespace qorv_inference::invoker_core {

using LMToolsHeld = std::optional<std::vector<qorv_inference::schema::LMTool>>;
using LMResponseSchemaHeld = std::optional<qorv_inference::schema::ResponseSchema>;
using LMThinkingHeld = qorv_inference::lm_invoker::ThinkingArg;
using LMInputTransformersHeld =
    std::optional<std::vector<qorv_inference::input_transformer::InputTransformer>>;
using LMOutputTransformersHeld =
    std::optional<std::vector<qorv_inference::output_transformer::OutputTransformer>>;
using LMInputTransformerHeld = std::optional<qorv_inference::input_transformer::InputTransformer>;
using LMOutputTransformerHeld =
    std::optional<qorv_inference::output_transformer::OutputTransformer>;

// The aliases must spell the same types as the holder members declared in the header. When a
// setting's type changes there, change its alias too, or the instantiation here is for a type that
// the options no longer hold.
QORV_OPTION_HOLDER_INSTANTIATE(LMToolsHeld)
QORV_OPTION_HOLDER_INSTANTIATE(LMResponseSchemaHeld)
QORV_OPTION_HOLDER_INSTANTIATE(LMThinkingHeld)
QORV_OPTION_HOLDER_INSTANTIATE(LMInputTransformersHeld)
QORV_OPTION_HOLDER_INSTANTIATE(LMOutputTransformersHeld)
QORV_OPTION_HOLDER_INSTANTIATE(LMInputTransformerHeld)
QORV_OPTION_HOLDER_INSTANTIATE(LMOutputTransformerHeld)

}  // namespace qorv_inference::invoker_core
