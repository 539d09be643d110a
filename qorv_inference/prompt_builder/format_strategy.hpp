// The format_strategy package: StringFormatStrategy, JinjaFormatStrategy.
#pragma once

#include "qorv_inference/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"
