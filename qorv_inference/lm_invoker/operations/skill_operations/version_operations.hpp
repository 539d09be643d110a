// The version_operations package: VersionOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"
