// The batch_operations package: BatchOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
