#include "qorv_support/crypto/base64.hpp"

#include "qorv_support/crypto/crypto.hpp"

namespace qorv_support::crypto {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The check b64decode(validate=True) makes before decoding leniently: the alphabet, then at
// most two "=".
bool alphabet_then_padding(std::string_view text) {
  std::size_t end = text.size();
  for (int pads = 0; pads < 2 && end > 0 && text[end - 1] == '='; ++pads) --end;
  for (std::size_t i = 0; i < end; ++i) {
    if (base64_value(static_cast<unsigned char>(text[i])) < 0) return false;
  }
  return true;
}

// binascii.a2b_base64's loop; the error's message, or null with `out` filled.
const char* decode(std::string_view text, Base64Mode mode, std::string& out, std::string& message) {
  const bool strict = mode == Base64Mode::strict;
  for (unsigned char c : text) {
    if (c >= 0x80) return "string argument should contain only ASCII characters";
  }
  if (mode == Base64Mode::validate && !alphabet_then_padding(text)) {
    return "Non-base64 digit found";
  }
  out.reserve(text.size() / 4 * 3 + 2);
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  unsigned left = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      padding_started = true;
      if (strict && quad_pos == 0) {
        return i == 0 ? "Leading padding not allowed" : "Excess padding not allowed";
      }
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        // Complete: the lenient mode ignores the rest.
        if (strict && i + 1 < text.size()) return "Excess data after padding";
        return nullptr;
      }
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) {
      if (strict) return "Only base64 data is allowed";
      continue;
    }
    if (strict && padding_started) return "Discontinuous padding not allowed";
    pads = 0;
    const auto bits = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = bits;
        break;
      case 1:
        quad_pos = 2;
        out += static_cast<char>((left << 2) | (bits >> 4));
        left = bits & 0x0F;
        break;
      case 2:
        quad_pos = 3;
        out += static_cast<char>((left << 4) | (bits >> 2));
        left = bits & 0x03;
        break;
      default:
        quad_pos = 0;
        out += static_cast<char>((left << 6) | bits);
        left = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    message = "Invalid base64-encoded string: number of data characters (" +
              std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4";
    return message.c_str();
  }
  if (quad_pos != 0) return "Incorrect padding";
  return nullptr;
}

}  // namespace

std::string base64_decode(std::string_view text, Base64Mode mode) {
  std::string out;
  std::string message;
  if (const char* error = decode(text, mode, out, message)) throw Error(error);
  return out;
}

std::optional<std::string> try_base64_decode(std::string_view text, Base64Mode mode) {
  std::string out;
  std::string message;
  if (decode(text, mode, out, message) != nullptr) return std::nullopt;
  return out;
}

}  // namespace qorv_support::crypto
