#include "qorv_support/http/multipart.hpp"

#include <gtest/gtest.h>

namespace qorv_support::http {
namespace {

TEST(MultipartForm, EncodesFieldsAndFilesWithEscapedNames) {
  MultipartForm form("b0undary");
  form.add_field("model", "whisper-1");
  form.add_file("file", "a\"b\\c\r\nX-Injected: 1.wav", std::nullopt, std::string("RI\0FF", 5));
  form.add_file("meta", "m.json", "application/json", "{}");
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(form.encode(),
            std::string("--b0undary\r\n"
                        "Content-Disposition: form-data; name=\"model\"\r\n"
                        "\r\n"
                        "whisper-1\r\n"
                        "--b0undary\r\n"
                        "Content-Disposition: form-data; name=\"file\"; "
                        "filename=\"a%22b\\\\c%0D%0AX-Injected: 1.wav\"\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "\r\n") +
                std::string("RI\0FF", 5) +
                "\r\n"
                "--b0undary\r\n"
                "Content-Disposition: form-data; name=\"meta\"; filename=\"m.json\"\r\n"
                "Content-Type: application/json\r\n"
                "\r\n"
                "{}\r\n"
                "--b0undary--\r\n");
}

TEST(MultipartForm, RandomBoundariesDifferAndBadOnesAreRefused) {
  EXPECT_NE(MultipartForm().boundary(), MultipartForm().boundary());
  EXPECT_EQ(MultipartForm().boundary().size(), 32u);
  EXPECT_THROW(MultipartForm("a\r\nb"), std::invalid_argument);
  EXPECT_THROW(MultipartForm(""), std::invalid_argument);
  MultipartForm f;
  EXPECT_THROW(f.add_file("f", "x", "text/plain\r\nX: 1", ""), std::invalid_argument);
}

}  // namespace
}  // namespace qorv_support::http
