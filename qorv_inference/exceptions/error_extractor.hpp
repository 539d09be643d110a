// The extractor registry and the common extractor. BaseErrorExtractor,
// make_provider_extractor and LangChainErrorExtractor come from their own headers.
#pragma once

#include "qorv_inference/exceptions/error_extractor/common_extractor.hpp"
#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"
