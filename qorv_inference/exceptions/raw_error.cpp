#include "qorv_inference/exceptions/raw_error.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::exceptions {

RawError inspect_error(const std::exception_ptr& error) {
  RawError raw;
  raw.error = error;
  raw.type_name = "builtins." + qorv_core::error_class_name(error);
  raw.message = qorv_core::error_message(error);
  if (!error) return raw;
  try {
    std::rethrow_exception(error);
  } catch (const utils::EmbeddedProviderError& e) {
    raw.type_name = "builtins.Exception";
    raw.code = e.code();
    raw.status_code = e.status_code() ? qorv_core::Json(*e.status_code()) : qorv_core::Json();
    raw.body = e.body();
  } catch (...) {
  }
  return raw;
}

}  // namespace qorv_inference::exceptions
