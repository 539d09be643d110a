// Base64 decoding as Python does it, in its three modes: lenient (base64.b64decode's default:
// characters outside the alphabet are skipped, anything after complete padding is ignored),
// validate (b64decode(validate=True): only the alphabet then at most two "=", decoded as the
// lenient mode does, so "QUJD=" passes) and strict (binascii.a2b_base64(strict_mode=True):
// exactly the padding a length needs). Errors carry Python's words.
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

enum class Base64Mode { lenient, validate, strict };

// The bytes `text` encodes; Error with Python's message ("string argument should contain
// only ASCII characters" for a text with non-ASCII bytes, as for a str, first).
std::string base64_decode(std::string_view text, Base64Mode mode = Base64Mode::lenient);
// The same, none instead of the error.
std::optional<std::string> try_base64_decode(std::string_view text,
                                             Base64Mode mode = Base64Mode::lenient);

}  // namespace qorv_support::crypto
