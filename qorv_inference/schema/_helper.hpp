// Log-safe URLs and text shortening.
//
//   std::string shown = qorv_inference::schema::redact_url(
//       "https://user:pw@api.example.com/v1/files?key=secret");
//   // "https://***@api.example.com/v1/files"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorv_inference::schema {

inline constexpr std::string_view ELLIPSIS = "...";
inline constexpr std::string_view ASTERISK = "***";

// The first `max_length` code points of `value` and ELLIPSIS, or `value` when it is short
// enough.
std::string truncate_text(std::string_view value, std::size_t max_length);

// Scheme, host, port and path of `url`, user information masked, query, fragment and path
// parameters dropped, then shortened. A text that does not parse as a URL is still masked
// between "//" and its last "@" and cut at "?" and "#".
std::string redact_url(std::string_view url, std::size_t max_length = 50);

}  // namespace qorv_inference::schema
