#include "qorv_support/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/paths.hpp"

namespace base64_test {

namespace crypto = qorv_support::crypto;
using crypto::Base64Mode;

constexpr const char* kOneMore =
    "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
    "multiple of 4";

// What Python's base64.b64decode(text), b64decode(text, validate=True) and
// binascii.a2b_base64(text, strict_mode=True) give: the bytes, or Python's message.
TEST(Base64, DecodesAsPythonDoesInEachMode) {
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
      {"=aGk", Base64Mode::strict, std::nullopt, "Leading padding not allowed"},
      {"aGVsbG8h=", Base64Mode::strict, std::nullopt, "Excess padding not allowed"},
      {"aGVsbG8h=", Base64Mode::validate, "hello!"},
      {"aGk=\n", Base64Mode::validate, std::nullopt, "Non-base64 digit found"},
      {"aG=k=", Base64Mode::validate, std::nullopt, "Non-base64 digit found"},
      {"aGk===", Base64Mode::validate, std::nullopt, "Non-base64 digit found"},
      {"aGk", Base64Mode::validate, std::nullopt, "Incorrect padding"},
      {"aGVsb", Base64Mode::validate, std::nullopt, kOneMore},
      {"aGk\xc3\xa9", Base64Mode::validate, std::nullopt,
       "string argument should contain only ASCII characters"},
      {"aGk", Base64Mode::strict, std::nullopt, "Incorrect padding"},
      {"aGVsb", Base64Mode::strict, std::nullopt, kOneMore},
      {"aGk\xc3\xa9", Base64Mode::strict, std::nullopt,
       "string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SCOPED_TRACE(static_cast<int>(c.mode));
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
    EXPECT_EQ(crypto::base64_decode(text, Base64Mode::validate), data);
    EXPECT_EQ(crypto::base64_decode(text, Base64Mode::strict), data);
  }
}

// Python's own b64decode(text, validate=True) over the golden table
// (tests/tools/gen_base64.py); the strict mode differs only by refusing padding a length does
// not need ("QUJD=").
TEST(Base64, ValidateAndStrictModesAgainstPython) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/base64/strict.json");
  ASSERT_TRUE(in);
  const auto cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(text);
    const auto validated = crypto::try_base64_decode(text, Base64Mode::validate);
    const auto strict = crypto::try_base64_decode(text, Base64Mode::strict);
    if (c["hex"].is_null()) {
      EXPECT_FALSE(validated);
      EXPECT_FALSE(strict);
      continue;
    }
    ASSERT_TRUE(validated);
    EXPECT_EQ(crypto::to_hex(*validated), c["hex"].get<std::string>());
    if (text.size() % 4 == 0) {
      ASSERT_TRUE(strict);
      EXPECT_EQ(*strict, *validated);
    } else {
      EXPECT_FALSE(strict);
    }
  }
}

}  // namespace base64_test
