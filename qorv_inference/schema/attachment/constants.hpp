// Constants shared by the attachment records.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace qorv_inference::schema::attachment {

inline constexpr std::string_view CONTENT_TYPE_PARAM_SEPARATOR = ";";
inline constexpr std::string_view DATA_URL_SEPARATOR = ";base64,";
inline constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";
// Hexadecimal digits of the content shown in an attachment's text form.
inline constexpr std::size_t HEX_REPR_LENGTH = 10;
// The ranged GET probe asks for the first byte only.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> GET_REQUEST_HEADERS =
    {{{"Range", "bytes=0-0"}}};

// Field names for model validators.
struct Key {
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view EXTENSION = "extension";
};

// HTTP request configuration constants.
struct HTTPConfig {
  static constexpr std::string_view HEADER_CONTENT_TYPE = "Content-Type";
  static constexpr std::string_view METHOD_HEAD = "HEAD";
  static constexpr std::string_view METHOD_GET = "GET";
  // Seconds, for connecting and for each wait for response data.
  static constexpr int TIMEOUT = 5;
};

}  // namespace qorv_inference::schema::attachment
