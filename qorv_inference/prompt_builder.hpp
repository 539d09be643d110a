// The prompt_builder package: PromptBuilder.
#pragma once

#include "qorv_inference/prompt_builder/prompt_builder.hpp"
