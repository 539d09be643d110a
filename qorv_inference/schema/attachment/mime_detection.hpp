// MIME type and extension of file content: a signature table first, then libmagic on the
// bytes, and the MIME registry for the extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_inference::schema::attachment::detail {

struct DetectedType {
  std::string extension;  // without a dot
  std::string mime_type;
};

// The format whose magic numbers `data` carries, when the signature table knows it.
std::optional<DetectedType> match_signature(std::string_view data);
// libmagic's MIME type (type/subtype, no parameters) of `data`. One cookie per thread:
// libmagic cookies are not thread-safe.
std::string magic_mime_type(std::string_view data);
// The registry's preferred extension for a MIME type, with its leading dot; the lookup
// ignores case.
std::optional<std::string> guess_extension(std::string_view mime_type);
// Signature, then libmagic with the registry, then the subtype as the extension.
DetectedType detect_type(std::string_view data);

}  // namespace qorv_inference::schema::attachment::detail
