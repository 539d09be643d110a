// Base64 decoding as Python's base64.b64decode does it, in its two modes: lenient (the
// default: characters outside the alphabet are skipped, anything after complete padding is
// ignored) and strict (validate=True: only the alphabet and exactly the padding needed).
// Errors carry binascii's words.
//
//   namespace crypto = qorv_support::crypto;
//   std::string bytes = crypto::base64_decode("aGk=\n");  // "hi": the new line is skipped
//   std::optional<std::string> checked =
//       crypto::try_base64_decode("aGk=\n", crypto::Base64Mode::strict);  // none
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_support::crypto {

enum class Base64Mode { lenient, strict };

// The bytes `text` encodes; Error with binascii's message (or "string argument should
// contain only ASCII characters" for a text with non-ASCII bytes, as for a Python str).
std::string base64_decode(std::string_view text, Base64Mode mode = Base64Mode::lenient);
// The same, none instead of the error.
std::optional<std::string> try_base64_decode(std::string_view text,
                                             Base64Mode mode = Base64Mode::lenient);

}  // namespace qorv_support::crypto
