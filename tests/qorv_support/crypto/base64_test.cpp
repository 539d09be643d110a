#include "qorv_support/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qorv_support/crypto/crypto.hpp"

namespace base64_test {

namespace crypto = qorv_support::crypto;
using crypto::Base64Mode;

constexpr const char* kOneMore =
    "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
    "multiple of 4";

// What Python's base64.b64decode(text) and b64decode(text, validate=True) give: the bytes, or
// binascii's message.
TEST(Base64, DecodesAsPythonDoesInBothModes) {
  struct Case {
    const char* text;
    Base64Mode mode;
    std::optional<std::string> bytes;
    std::string error{};
  };
  const Case cases[] = {
      {"", Base64Mode::lenient, ""},
      {"aGVsbG8=", Base64Mode::lenient, "hello"},
      {"aGk=\n", Base64Mode::lenient, "hi"},
      {"a G\tk = ", Base64Mode::lenient, "hi"},
      {"aGk=garbage!", Base64Mode::lenient, "hi"},  // complete padding ends the data
      {"aG=k=", Base64Mode::lenient, "hi"},         // a pad inside the quad is skipped
      {"+/+/", Base64Mode::lenient, "\xfb\xff\xbf"},
      {"aGk", Base64Mode::lenient, std::nullopt, "Incorrect padding"},
      {"aGVsb", Base64Mode::lenient, std::nullopt, kOneMore},
      {"aGk\xc3\xa9", Base64Mode::lenient, std::nullopt,
       "string argument should contain only ASCII characters"},
      {"", Base64Mode::strict, ""},
      {"aGVsbG8=", Base64Mode::strict, "hello"},
      {"aGVsbA==", Base64Mode::strict, "hell"},
      {"aGk=\n", Base64Mode::strict, std::nullopt, "Excess data after padding"},
      {"aG k=", Base64Mode::strict, std::nullopt, "Only base64 data is allowed"},
      {"aG=k=", Base64Mode::strict, std::nullopt, "Discontinuous padding not allowed"},
      {"=aGk", Base64Mode::strict, std::nullopt, "Excess padding not allowed"},
      {"aGk", Base64Mode::strict, std::nullopt, "Incorrect padding"},
      {"aGVsb", Base64Mode::strict, std::nullopt, kOneMore},
      {"aGk\xc3\xa9", Base64Mode::strict, std::nullopt,
       "string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool strict = c.mode == Base64Mode::strict;
    SCOPED_TRACE(strict ? "strict" : "lenient");
    EXPECT_EQ(crypto::try_base64_decode(c.text, c.mode), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(crypto::base64_decode(c.text, c.mode), *c.bytes);
    } else {
      try {
        crypto::base64_decode(c.text, c.mode);
        ADD_FAILURE() << "no error";
      } catch (const crypto::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// Every byte value survives encoding and decoding in both modes.
TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n : {0, 1, 2, 3, 255, 256}) {
    const std::string data = bytes.substr(0, n);
    const std::string text = crypto::base64_encode(data);
    EXPECT_EQ(crypto::base64_decode(text), data);
    EXPECT_EQ(crypto::base64_decode(text, Base64Mode::strict), data);
  }
}

}  // namespace base64_test
