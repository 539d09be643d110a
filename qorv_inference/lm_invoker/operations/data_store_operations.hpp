// The data_store_operations package: DataStoreOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
