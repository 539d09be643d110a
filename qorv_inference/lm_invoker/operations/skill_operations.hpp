// The skill_operations package: SkillOperations (and its version_operations package).
#pragma once

#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
