#include "qorv_inference/utils/io_utils.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qorv_core/logging.hpp"
#include "tests/testing/paths.hpp"

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;
using qorv_core::LogLevel;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string b64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(n >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += abc[(n >> s) & 63];
    out += '=';
  }
  return out;
}

TEST(StrictBase64, AgainstPythonValidatingDecoder) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/base64/strict.json");
  ASSERT_TRUE(in);
  for (const auto& c : Json::parse(in)) {
    const std::string text = c["text"].get<std::string>();
    const auto got = detail::b64decode_strict(text);
    // Python also accepts padding after a complete group ("QUJD="); the strict form does not.
    if (c["hex"].is_null() || text.size() % 4 != 0) {
      EXPECT_FALSE(got) << text;
    } else {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(hex(*got), c["hex"].get<std::string>()) << text;
    }
  }
}

TEST(Fnmatch, PythonShellPatterns) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"image/png", "image/*", true},
      {"image/png", "*/*", true},
      {"image/png", "*", true},
      {"image/png", "audio/*", false},
      {"Image/png", "image/*", false},
      {"image/png", "image/p?g", true},
      {"image/png", "image/[pj]ng", true},
      {"image/png", "image/[!p]ng", false},
      {"image/png", "image/[", false},
      {"image/[", "image/[", true},
      {"image/png", "image", false},
      {"a/b/c", "a*c", true},
  };
  for (const auto& [name, pattern, want] : cases) {
    EXPECT_EQ(detail::fnmatch(name, pattern), want) << name << " ~ " << pattern;
  }
}

TEST(Base64ToBytes, MediaTypesAndFallbacks) {
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
                         20);
  const std::string sentence = "The quick brown fox jumps over the lazy dog.";
  qorv_core::LogCapture capture;

  EXPECT_EQ(base64_to_bytes(b64(jpeg)),
            (std::variant<std::string, DecodedBytes>(DecodedBytes{jpeg})));
  EXPECT_EQ(std::get<std::string>(base64_to_bytes(b64(sentence))), b64(sentence));
  EXPECT_TRUE(capture.records("qorv_inference.utils.io_utils").empty());
  EXPECT_EQ(std::get<DecodedBytes>(base64_to_bytes(b64(sentence), std::nullopt)).data, sentence);
  EXPECT_EQ(std::get<std::string>(base64_to_bytes(b64(jpeg), std::vector<std::string>{})),
            b64(jpeg));
  EXPECT_EQ(
      std::get<DecodedBytes>(base64_to_bytes(b64(sentence), std::vector<std::string>{"*/*"})).data,
      sentence);
  EXPECT_EQ(std::get<DecodedBytes>(base64_to_bytes("", std::nullopt)).data, "");

  const std::string lenient[] = {"data:image/jpeg;base64," + b64(jpeg), b64(jpeg) + "\n",
                                 "_-8=", b64(jpeg).substr(0, 27)};
  for (const auto& text : lenient) {
    EXPECT_EQ(std::get<std::string>(base64_to_bytes(text)), text);
  }
  EXPECT_EQ(capture.texts("qorv_inference.utils.io_utils", LogLevel::DEBUG).size(), 4u);

  for (const Json& bad : {Json(nullptr), Json(3), Json::binary({1, 2})}) {
    try {
      base64_to_bytes(bad);
      FAIL();
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Input must be a string.");
    }
  }
}

}  // namespace
}  // namespace qorv_inference::utils
