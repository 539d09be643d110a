#include "qorv_inference/exceptions/error_translator.hpp"

#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"

namespace qorv_inference::exceptions {

InvokerErrorTranslator::InvokerErrorTranslator(schema::ModelProvider provider,
                                               std::string class_name)
    : _extractor(error_extractor::get_error_extractor(provider)->make()),
      _class_name(std::move(class_name)) {}

std::exception_ptr InvokerErrorTranslator::operator()(const std::exception_ptr& error) const {
  if (!error || as_invoker_error(error) != nullptr) return error;
  // A cancelled call is never a model error: it must reach the caller as it is.
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::CancelledError&) {
    return error;
  } catch (...) {
  }
  return _extractor->resolve(error, _class_name);
}

}  // namespace qorv_inference::exceptions
