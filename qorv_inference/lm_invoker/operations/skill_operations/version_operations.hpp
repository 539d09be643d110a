// Modules concerning the version operations of a skill.
//
// Export list: AnthropicVersionOperations, VersionOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/anthropic_version_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"
