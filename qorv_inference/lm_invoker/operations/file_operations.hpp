// The file_operations package: FileOperations.
#pragma once

#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
