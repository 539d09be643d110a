#include <gtest/gtest.h>

#include <fstream>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "tests/testing/paths.hpp"

namespace qorv_inference::schema {
namespace helper_test {

using qorv_core::Json;

Json load(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/schema/" + name);
  return Json::parse(in);
}

// Python's urlsplit/urlparse decide the split; parse failures fall back to a masked cut.
TEST(RedactUrl, MatchesPythonUrlParsing) {
  for (const auto& row : load("redact_url.json")) {
    const std::string url = row["url"];
    EXPECT_EQ(redact_url(url), row["redacted"].get<std::string>()) << url;
  }
}

TEST(RedactUrl, CredentialsNeverSurvive) {
  const std::vector<std::string> urls = {
      "https://alice:hunter2@example.com:8443/p?token=hunter2#hunter2",
      "https://alice:hunter2@example.com:99999/bad-port",
      "https://alice:hunter2@[::1/bad-bracket",
      "https://alice:hun@ter2@example.com/x",
      "//alice:hunter2@example.com/x",
      "https://example.com:abc/?key=hunter2",
  };
  for (const auto& url : urls) {
    const std::string out = redact_url(url, 1000);
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << url << " -> " << out;
    EXPECT_EQ(out.find("ter2"), std::string::npos) << url << " -> " << out;
  }
  EXPECT_EQ(redact_url("https://u:p@example.com/" + std::string(60, 'x')).size(), 53u);
}

TEST(TruncateText, CountsCodePoints) {
  for (const auto& row : load("truncate_text.json")) {
    const std::string text = row["text"];
    EXPECT_EQ(truncate_text(text, row["max_length"].get<std::size_t>()),
              row["result"].get<std::string>())
        << text;
  }
}

}  // namespace helper_test
}  // namespace qorv_inference::schema
