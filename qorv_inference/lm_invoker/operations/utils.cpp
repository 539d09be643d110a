/*
 * Supplies what operation namespaces fall back on: an empty set of supported methods, the throw
 * that refuses an operation, and the text of a caught failure.
 */
#include "qorv_inference/lm_invoker/operations/utils.hpp"

#include "qorv_core/py_repr.hpp"

namespace qorv_inference::lm_invoker::operations {

const MethodSet& SupportedMethodsMixin::_supported_methods() const {
  static const MethodSet none;
  return none;
}

void refuse_operation(const OperationsInvoker& invoker, std::string_view operation) {
  const std::string name = invoker.class_name();
  throw qorv_inference::exceptions::OperationUnsupportedError(
      {.message = qorv_core::py_repr(name) + " does not support `" + std::string(operation) + "`.",
       .class_name = name});
}

std::string error_text(const std::exception_ptr& error) {
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown and sorted by type.
    std::rethrow_exception(error);
  } catch (const qorv_core::Exception& e) {
    return e.str();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

}  // namespace qorv_inference::lm_invoker::operations
