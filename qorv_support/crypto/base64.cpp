/*
 * Decodes and encodes base64 in the standard and URL-safe alphabets. Both standard decoders run
 * one state machine, decode, and differ only in whether its message becomes an exception or none;
 * on failure the partly filled output is dropped. The URL-safe decoder is a separate bit
 * accumulator that takes no padding and accepts a single spelling for each byte string. Both
 * encoders share encode_base64.
 */
#include "qorv_support/crypto/base64.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_support/crypto/crypto.hpp"

namespace qorv_support::crypto {
namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A character's value in `alphabet` (B64 or B64URL: they differ in the last two), or -1.
int digit_value(unsigned char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<unsigned char>(alphabet[62])) return 62;
  if (c == static_cast<unsigned char>(alphabet[63])) return 63;
  return -1;
}

int base64_value(unsigned char c) {
  return digit_value(c, B64);
}

// The check b64decode(validate=True) makes before decoding leniently: the alphabet, then at
// most two "=".
bool alphabet_then_padding(std::string_view text) {
  std::size_t end = text.size();
  // "QQ===" loses two pads here, and the third then fails the alphabet test.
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
    // Tested before anything else so that non-ASCII text gives this message in each mode.
    if (c >= 0x80) return "string argument should contain only ASCII characters";
  }
  if (mode == Base64Mode::validate && !alphabet_then_padding(text)) {
    return "Non-base64 digit found";
  }
  out.reserve(text.size() / 4 * 3 + 2);
  // quad_pos counts the data characters in the current group of four, left holds the bits not yet
  // written, and pads counts the "=" accepted since the last data character.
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
      // For "QQ==" quad_pos is 2: the first "=" makes 3 and goes on, the second makes 4 and
      // completes. With quad_pos under 2 the "=" is not counted, so the lenient mode skips it.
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
    // Data after a lone "=" starts the padding count again; strict mode has already returned.
    pads = 0;
    const auto bits = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = bits;
        break;
      case 1:
        quad_pos = 2;
        // In "QUJD" the values are 16, 20, 9 and 3: 16 << 2 | 20 >> 4 is 65, 4 << 4 | 9 >> 2 is 66
        // and 1 << 6 | 3 is 67, giving "ABC".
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
    // One character carries 6 bits, too few for a byte. The text is kept in the caller's string
    // because the returned pointer refers to it.
    message = "Invalid base64-encoded string: number of data characters (" +
              std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4";
    return message.c_str();
  }
  // Two or three data characters without their full padding, such as "QQ" or "QQ=", fail in each
  // mode.
  if (quad_pos != 0) return "Incorrect padding";
  return nullptr;
}

std::string encode_base64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and two pads, two bytes give three and one: "hi" becomes
    // "aGk=", or "aGk" without padding.
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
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

std::string base64_encode(std::string_view data) {
  return encode_base64(data, B64, true);
}

std::string base64url_encode(std::string_view data) {
  return encode_base64(data, B64URL, false);
}

std::string base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) throw Error("Not base64url: no encoding has this length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = digit_value(static_cast<unsigned char>(c), B64URL);
    if (v < 0) throw Error("Not base64url: a character outside the URL-safe alphabet");
    // Old bits may run off the top of acc, since at most the 12 lowest are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero: one text per byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "aGk" ends in 36, whose two low bits are 0; "aGl" ends in 37 and is refused.
    throw Error("Not base64url: stray bits in the last character");
  }
  return out;
}

}  // namespace qorv_support::crypto
