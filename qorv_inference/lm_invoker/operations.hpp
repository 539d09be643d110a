// Modules concerning certain groups of operations of an LM invoker.
//
// No export list: each operation family is included through its own package
// ("qorv_inference/lm_invoker/operations/batch_operations.hpp", ...).
#pragma once
