// Modules concerning the catalogs that load components from Google Sheets, CSV files or
// lists of records.
//
// Exports: LMInvokerCatalog, LMRequestProcessorCatalog, PromptBuilderCatalog. BaseCatalog is
// reached through catalog/catalog.hpp.
#pragma once

#include "qorv_inference/catalog/lm_invoker_catalog.hpp"
#include "qorv_inference/catalog/lm_request_processor_catalog.hpp"
#include "qorv_inference/catalog/prompt_builder_catalog.hpp"
