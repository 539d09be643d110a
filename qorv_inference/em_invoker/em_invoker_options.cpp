/*
 * Instantiates the option holder for the optional truncation config and vector fuser arguments;
 * the aliases give the macro a single plain name for each.
 */
#include <optional>

#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/invoker_core/option_holder_detail.hpp"

namespace qorv_inference::invoker_core {

using EMTruncationConfigHeld = std::optional<qorv_inference::em_invoker::TruncationConfigArg>;
using EMVectorFuserHeld = std::optional<qorv_inference::em_invoker::VectorFuserArg>;

QORV_OPTION_HOLDER_INSTANTIATE(EMTruncationConfigHeld)
QORV_OPTION_HOLDER_INSTANTIATE(EMVectorFuserHeld)

}  // namespace qorv_inference::invoker_core
