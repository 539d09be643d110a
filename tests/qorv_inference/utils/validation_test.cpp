#include "qorv_inference/utils/validation.hpp"

#include <gtest/gtest.h>

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;
using qorv_core::LogLevel;

TEST(ValidateTraceAttributes, KeepsScalarsInOrderAndWarnsPerDroppedEntry) {
  qorv_core::LogCapture capture;
  const auto log = qorv_core::LoggerManager().get_logger("test.trace");
  EXPECT_EQ(validate_trace_attributes(nullptr, log), Json::object());
  EXPECT_EQ(validate_trace_attributes(Json::object(), log), Json::object());
  EXPECT_TRUE(capture.records("test.trace").empty());

  const Json in = {{"s", "x"},     {"b", true},     {"i", 3},         {"f", 1.5},
                   {"n", nullptr}, {"tags", {"a"}}, {"m", {{"k", 1}}}};
  const Json out = validate_trace_attributes(in, log);
  EXPECT_EQ(out.dump(), R"({"s":"x","b":true,"i":3,"f":1.5})");
  EXPECT_EQ(capture.texts("test.trace", LogLevel::WARNING),
            (std::vector<std::string>{
                "Skipping trace attribute 'n' with unsupported value type 'NoneType'.",
                "Skipping trace attribute 'tags' with unsupported value type 'list'.",
                "Skipping trace attribute 'm' with unsupported value type 'dict'."}));
}

TEST(ValidateOs, PrefixesAndMessages) {
  EXPECT_NO_THROW(validate_os({"linux"}, "LinuxMicInputStreamer", "linux"));
  EXPECT_NO_THROW(validate_os({"win"}, "WindowsMicInputStreamer", "win32"));
  EXPECT_NO_THROW(validate_os({""}, "X", "darwin"));
  struct Case {
    std::vector<std::string> supported;
    const char* platform;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"linux"},
       "win32",
       "The 'LinuxMicInputStreamer' is only supported on the following systems: linux."},
      {{"linux", "win"},
       "darwin",
       "The 'LinuxMicInputStreamer' is only supported on the following systems: linux, win."},
      {{}, "linux", "The 'LinuxMicInputStreamer' is not supported on any operating system."},
  };
  for (const auto& c : cases) {
    try {
      validate_os(c.supported, "LinuxMicInputStreamer", c.platform);
      FAIL() << c.message;
    } catch (const OSError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.class_name(), "OSError");
    }
  }
  EXPECT_EQ(current_platform(), "linux");
}

TEST(IsValidUrl, WarnsOnEveryCallAndDefersToTheCoreCheck) {
  qorv_core::LogCapture capture;
  EXPECT_TRUE(is_valid_url("https://example.com/a"));
  EXPECT_FALSE(is_valid_url("http://127.0.0.1/"));
  EXPECT_EQ(capture.texts("qorv_inference.utils.validation", LogLevel::WARNING).size(), 2u);
}

}  // namespace
}  // namespace qorv_inference::utils
