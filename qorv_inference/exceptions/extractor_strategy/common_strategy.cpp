/*
 * Handles failures that are not tied to one provider, through a table of httpx exception names and
 * a status read from the error's response. The status table is not overridden, so a change to the
 * default one also changes the results here.
 */
#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// Failed connections, reads and writes are kept apart from timed-out ones: "httpx.ConnectError"
// gives APIConnectionError, "httpx.ConnectTimeout" gives APITimeoutError.
const TextErrorTable& HTTP_ERROR_MAPPING() {
  static const TextErrorTable table = {
      {"httpx.RemoteProtocolError", error_class<APIConnectionError>()},
      {"httpx.ConnectError", error_class<APIConnectionError>()},
      {"httpx.ReadError", error_class<APIConnectionError>()},
      {"httpx.WriteError", error_class<APIConnectionError>()},
      {"httpx.CloseError", error_class<APIConnectionError>()},
      {"httpx.ProxyError", error_class<APIConnectionError>()},
      {"httpx.ConnectTimeout", error_class<APITimeoutError>()},
      {"httpx.ReadTimeout", error_class<APITimeoutError>()},
      {"httpx.WriteTimeout", error_class<APITimeoutError>()},
      {"httpx.PoolTimeout", error_class<APITimeoutError>()},
  };
  return table;
}

const TextErrorTable& CommonExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = HTTP_ERROR_MAPPING();
  return table;
}

std::optional<qorv_core::Json> CommonExtractionStrategy::_extract_status_code(
    const RawError& error) const {
  // A transport failure may have no response at all; returning no value leaves it to be resolved
  // by its type name.
  if (!error.response) return std::nullopt;
  return error.response->status_code;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
