/*
 * Classifies failed Jina calls by HTTP status: one method finds the status on the error or its
 * response, and the table it is looked up in gives the error class.
 */
#include "qorv_inference/exceptions/extractor_strategy/jina_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const StatusErrorTable& JINA_STATUS_CODE_MAPPING() {
  static const StatusErrorTable table = [] {
    StatusErrorTable t;
    // Rows for 500 to 599 go in first as a fallback, so an uncommon status such as 599 has a row
    // too. The shared map and then the overloaded statuses are overlaid on them, in that order.
    for (int s = HTTP_SERVER_ERROR_MIN; s < HTTP_SERVER_ERROR_MAX; ++s) {
      t.emplace_back(s, error_class<ProviderInternalError>());
    }
    t = overlay(std::move(t), HTTP_STATUS_TO_EXCEPTION_MAP());
    StatusErrorTable overloaded;
    for (int s : HTTP_OVERLOADED_STATUSES) {
      overloaded.emplace_back(s, error_class<ProviderOverloadedError>());
    }
    return overlay(std::move(t), overloaded);
  }();
  return table;
}

const StatusErrorTable& JinaExtractionStrategy::status_code_mapping() const {
  static const StatusErrorTable table = JINA_STATUS_CODE_MAPPING();
  return table;
}

std::optional<qorv_core::Json> JinaExtractionStrategy::_extract_status_code(
    const RawError& error) const {
  // A `status` that is present but JSON null counts as absent, so the response is still consulted.
  if (error.status && !error.status->is_null()) return error.status;
  if (!error.response) return std::nullopt;
  return error.response->status_code;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
