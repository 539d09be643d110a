// The invoker errors the operation namespaces raise, under the short name `errors`.
//
//   throw errors::OperationUnsupportedError(errors::InvokerErrorArgs{.message = "'X' does not
//   support `file.list()`.",
//                                            .class_name = "X"});
#pragma once

#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::lm_invoker::operations {
namespace errors = ::qorv_inference::exceptions;
}  // namespace qorv_inference::lm_invoker::operations
