// Modules concerning the data store operations of an LM invoker.
//
// Export list: DataStoreOperations, OpenAIDataStoreOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
