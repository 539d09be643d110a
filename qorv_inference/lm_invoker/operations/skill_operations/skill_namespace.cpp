// invoker.skill(): kept apart from the invoker's own unit, so that only a program that asks
// for skills links the archive and front-matter readers (libzip, yaml-cpp) behind them.
#include <memory>

#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace qorv_inference::lm_invoker {

operations::skill_operations::SkillOperations& BaseLMInvoker::skill() {
  namespace skills = operations::skill_operations;
  std::shared_ptr<skills::SkillOperations>& slot = _skill_slot();
  if (!slot) slot = _make_skill();
  if (!slot) {
    // The provider's namespace is picked here, not by a virtual of the invoker: a virtual
    // would put it in every program that constructs that invoker.
    if (auto* anthropic = dynamic_cast<AnthropicLMInvoker*>(this)) {
      slot = std::make_shared<skills::AnthropicSkillOperations>(*anthropic);
    } else {
      slot = std::make_shared<skills::SkillOperations>(*this);
    }
  }
  return *slot;
}

}  // namespace qorv_inference::lm_invoker
