// Base64 media detection: strict RFC 4648 decoding, then a MIME check of the bytes.
//
//   namespace utils = qorv_inference::utils;
//   auto r = utils::base64_to_bytes(text);
//   if (auto* bytes = std::get_if<utils::DecodedBytes>(&r)) use(bytes->data);  // else: plain text
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"

namespace qorv_inference::utils {

extern const std::vector<std::string> DEFAULT_BASE64_ALLOWED_MIMETYPES;

struct DecodedBytes {
  std::string data;
  bool operator==(const DecodedBytes&) const = default;
};

// The decoded bytes when `value` is strict base64 whose MIME type matches one of
// `allowed_mimetypes` (shell-style patterns; none accepts any type); otherwise `value`.
std::variant<std::string, DecodedBytes> base64_to_bytes(
    std::string_view value, const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                DEFAULT_BASE64_ALLOWED_MIMETYPES);
// Out of line: inline, the returned variant's moves and destructor were built in every unit.
std::variant<std::string, DecodedBytes> base64_to_bytes(
    const std::string& value, const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                  DEFAULT_BASE64_ALLOWED_MIMETYPES);
std::variant<std::string, DecodedBytes> base64_to_bytes(
    const char* value, const std::optional<std::vector<std::string>>& allowed_mimetypes =
                           DEFAULT_BASE64_ALLOWED_MIMETYPES);
// The same for a dynamic value; ValueError "Input must be a string." for anything but text.
std::variant<std::string, DecodedBytes> base64_to_bytes(
    const qorv_core::Json& value, const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                      DEFAULT_BASE64_ALLOWED_MIMETYPES);

namespace detail {
// Strict RFC 4648 base64 (binascii's strict mode): only the standard alphabet, exactly the
// padding needed.
std::optional<std::string> b64decode_strict(std::string_view text);
// Python's fnmatch on POSIX: "*", "?", "[set]", "[!set]"; case-sensitive, whole text.
bool fnmatch(std::string_view name, std::string_view pattern);
}  // namespace detail

}  // namespace qorv_inference::utils
