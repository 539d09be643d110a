// The invoker errors, the translator every invoker installs and the extractor registry.
#pragma once

#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::exceptions {
using error_extractor::get_all_provider_extractors;
using error_extractor::get_error_extractor;
}  // namespace qorv_inference::exceptions
