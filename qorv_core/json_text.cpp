/*
 * Forwards JSON writing and reading to qorv_support and translates its exceptions into the SDK's
 * own kinds, or into a discarded value for callers that prefer no exception.
 */
#include "qorv_core/json_text.hpp"

namespace qorv_core {

std::string json_dumps(const Json& value, const DumpsOptions& options) {
  try {
    return qorv_support::json::dumps(value, options);
  } catch (const qorv_support::json::EncodeError& e) {
    throw ValueError(e.what());
  }
}

Json json_loads(std::string_view text, const LoadsOptions& options) {
  try {
    return qorv_support::json::loads(text, options);
  } catch (const qorv_support::json::ParseError& e) {
    throw JSONDecodeError(e.what(), e.msg(), e.pos(), e.lineno(), e.colno());
  }
}

Json json_parse_or_discarded(std::string_view text, std::string* why) {
  try {
    return qorv_support::json::loads(text, {.max_depth = JSON_MAX_DEPTH});
  } catch (const qorv_support::json::ParseError& e) {
    if (why) *why = e.what();
    // Discarded, not null, because the valid text "null" already parses to null.
    return Json(Json::value_t::discarded);
  }
}

}  // namespace qorv_core
