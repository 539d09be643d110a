/*
 * Instantiates the option holder members here for three optional setting types.
 */
#include "qorv_inference/invoker_core/invoker_options.hpp"

#include <optional>

#include "qorv_inference/invoker_core/option_holder_detail.hpp"

namespace qorv_inference::invoker_core {

using RetryConfigHeld = std::optional<RetryConfigArg>;
using ClientConfigHeld = std::optional<ClientConfigArg>;
using ContentPolicyHeld = std::optional<ContentPolicyArg>;

// The macro prefixes its argument with this namespace's name, so each type needs an alias declared
// here.
QORV_OPTION_HOLDER_INSTANTIATE(RetryConfigHeld)
QORV_OPTION_HOLDER_INSTANTIATE(ClientConfigHeld)
QORV_OPTION_HOLDER_INSTANTIATE(ContentPolicyHeld)

}  // namespace qorv_inference::invoker_core
