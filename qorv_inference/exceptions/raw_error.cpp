#include "qorv_inference/exceptions/raw_error.hpp"

#include "qorv_clients/grpc_status.hpp"
#include "qorv_clients/provider_error.hpp"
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
  } catch (const qorv_clients::ProviderError& e) {
    raw.type_name = e.type_name();
    raw.code = e.code;
    if (e.status_code) raw.status_code = qorv_core::Json(*e.status_code);
    raw.status = e.status;
    raw.body = e.body;
    raw.error_code = e.error_code;
    if (e.response) {
      RawResponse response;
      response.status_code = qorv_core::Json(e.response->status_code);
      response.headers.emplace();
      for (const auto& [name, value] : e.response->headers)
        response.headers->emplace_back(name, value);
      raw.response = std::move(response);
    }
    if (e.grpc_code) raw.grpc_code = qorv_clients::grpc_status_text(*e.grpc_code);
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
