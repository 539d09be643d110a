// Modules concerning the skill operations of an LM invoker.
//
// Export list: AnthropicSkillOperations, SkillOperations. The version namespace is the
// package "qorv_inference/lm_invoker/operations/skill_operations/version_operations.hpp".
#pragma once

#include "qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
