// check_optional_packages, deprecated, is_valid_url, get_value_repr, cosine, json_text.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "qorv_core/deprecated.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/similarity.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/url.hpp"
#include "qorv_core/value_repr.hpp"

namespace qorv_core {
namespace {

// Gives the message of the ImportError, or an empty string when the check passes, so a check that
// wrongly passes shows up as a text mismatch in the caller. Other exception types are not caught
// and fail the test that called.
std::string import_error_text(const TextList& packages, const CheckOptionalPackagesOptions& o) {
  try {
    check_optional_packages(packages, o);
  } catch (const ImportError& e) {
    EXPECT_EQ(e.class_name(), "ImportError");
    return e.message();
  }
  return "";
}

TEST(CheckOptionalPackages, PresentPackagesReturn) {
  EXPECT_NO_THROW(check_optional_packages("openai", {.extras = "openai"}));
  EXPECT_NO_THROW(check_optional_packages({"websockets", "jinja2"}, {.extras = "pipecat"}));
}

TEST(CheckOptionalPackages, ComponentsAnnounceWhatTheyProvide) {
  // The core alone has no media: a component linked into the program announces it.
  EXPECT_FALSE(is_optional_package_available("utils_test_codec"));
  EXPECT_THROW(check_optional_packages("utils_test_codec", {.extras = "media"}), ImportError);
  // The absence checks above have to run before this announcement, since it is what makes both
  // names available.
  provide_optional_packages({"utils_test_codec", "utils_test_other"});
  EXPECT_NO_THROW(check_optional_packages({"utils_test_codec", "utils_test_other"}));
  // A test override still wins over what a component provides.
  ScopedPackageAvailability gone("utils_test_codec", false);
  EXPECT_FALSE(is_optional_package_available("utils_test_codec"));
}

TEST(CheckOptionalPackages, MissingPackagesNameTheExtra) {
  // The overrides fix the answer for these two names whatever components are linked into the test
  // program.
  ScopedPackageAvailability gone("openai", false);
  ScopedPackageAvailability present("soxr", true);
  EXPECT_EQ(import_error_text("openai", {.extras = "openai"}),
            "Missing optional package 'openai'. Required extra: 'openai'.");
  // Of the three names asked for, soxr is forced present, so the message lists the other two in
  // the order given. The plural follows the number of missing packages, not the number requested.
  EXPECT_EQ(import_error_text({"livekit", "soxr", "not_a_package"}, {.extras = {"livekit"}}),
            "Missing optional packages 'livekit', 'not_a_package'. Required extra: 'livekit'.");
  // The caller's own text comes first, and each noun is counted separately: one missing package
  // stays singular while two extras turn plural.
  EXPECT_EQ(
      import_error_text("openai", {.extras = {"a", "b"}, .error_message = "Realtime needs it."}),
      "Realtime needs it. Missing optional package 'openai'. Required extras: 'a', 'b'.");
}

TEST(CheckOptionalPackages, OverridesAreScopedAndNest) {
  {
    ScopedPackageAvailability outer("pydub", false);
    {
      ScopedPackageAvailability inner("pydub", true);
      EXPECT_TRUE(is_optional_package_available("pydub"));
    }
    // The end of the inner override brings back the outer one's false; it does not merely clear
    // the entry.
    EXPECT_FALSE(is_optional_package_available("pydub"));
    ScopedPackageAvailability present("litellm", true);
    EXPECT_NO_THROW(check_optional_packages("litellm", {.extras = "litellm"}));
  }
  EXPECT_FALSE(is_optional_package_available("litellm"));
  EXPECT_FALSE(is_optional_package_available("google"));  // only "google.genai" is listed
}

TEST(Deprecated, WarnsAtEveryCallThenRuns) {
  LogCapture capture;
  // The version is shown with exactly one "v" whether it was given bare, as 0.5.0, or prefixed, as
  // v0.7.0. The name passed with the callable is what the warning begins with.
  auto add =
      deprecated({.deprecated_in = "0.5.0", .removed_in = "v0.7.0", .details = "Use sum()."})(
          "add", [](int a, int b) { return a + b; });
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(add(1, 1), 2);
  const auto texts = capture.texts("qorv_core.deprecated", LogLevel::WARNING);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "add is deprecated since v0.5.0 and will be removed in v0.7.0. Use sum().");
}

TEST(Deprecated, WrapsCoroutinesAndPassesErrorsThrough) {
  LogCapture capture;
  // Without deprecated_in and details, the "since" part and the closing hint drop out of the text.
  // The throw happens inside the coroutine body, so it surfaces through the future and not at the
  // call.
  auto op = deprecated({.removed_in = "1.0"})("op", [](int x) -> Task<int> {
    if (x < 0) throw ValueError("negative");
    co_return x * 2;
  });
  boost::asio::io_context io;
  auto ok = boost::asio::co_spawn(io, op(21), boost::asio::use_future);
  auto bad = boost::asio::co_spawn(io, op(-1), boost::asio::use_future);
  // The loop runs on this thread, so it has to run before get(); a get() first would block with
  // nothing to complete the future.
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), ValueError);
  EXPECT_EQ(capture.texts("qorv_core.deprecated", LogLevel::WARNING).at(0),
            "op is deprecated and will be removed in v1.0.");
}

TEST(IsValidUrl, AcceptsPublicWebUrlsOnly) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"HTTP://Example.COM:8080/a/b?q=1#f", true},
      {"https://93.184.216.34/x.png", true},
      {"https://[2606:4700::1111]/", true},
      {"https://user@example.com/", true},
      {"https://172.32.0.1/", true},  // just outside 172.16/12
      {"https://example.com:65535/", true},
      {"https://example.com:/", true},
      {"https://example.com:65536/", false},
      {"https://example.com:0000000000000000000080/", true},
      {"", false},
      {"example.com", false},
      {"/relative/path", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.com", false},
      {" https://example.com", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/f", false},
      {"https://localhost/", false},
      {"https://LOCALHOST./", false},
      {"https://api.localhost/", false},
      {"https://%6c%6fcalhost/", false},
      {"http://127.0.0.1/", false},
      {"http://127.8.9.10:9000/", false},
      {"http://10.1.2.3/", false},
      {"http://172.16.0.1/", false},
      {"http://172.31.255.255/", false},
      {"http://192.168.1.1/", false},
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://0.0.0.0/", false},
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"http://[fe80::1]/", false},
      {"http://[fd00::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::ffff:8.8.8.8]/", true},
      {"http://2130706433/", false},  // 127.0.0.1 in decimal
      {"http://0x7f.1/", false},
      {"http://127.1/", false},
      {"http://[v1.fe]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_url(c.url), c.valid) << c.url;
}

TEST(GetValueRepr, PythonReprCutAtTheLimit) {
  EXPECT_EQ(get_value_repr(Json{{"a", 1}, {"b", Json::array({true, nullptr})}}),
            "{'a': 1, 'b': [True, None]}");
  EXPECT_EQ(get_value_repr(Json::object()), "{}");
  const std::string long_text(300, 'x');
  const std::string shown = get_value_repr(Json(long_text));
  // The opening quote counts towards the limit, which leaves room for one x fewer. The dots come
  // on top of the limit, and the closing quote is cut away.
  EXPECT_EQ(shown, "'" + std::string(VALUE_REPR_MAX_LENGTH - 1, 'x') + "...");
  // Cut between characters, never inside one.
  std::string accents;
  // Each accented letter takes two bytes and follows a one-byte quote, so letters start at odd
  // offsets and a plain cut after an even number of bytes would split one.
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  const std::string cut = get_value_repr(Json(accents));
  EXPECT_EQ(cut.substr(cut.size() - 5), "\xc3\xa9...");
  // A held object is shown by the type name given with it, not by its content.
  EXPECT_EQ(get_value_repr(Value(std::make_shared<int>(1), "Client")), "<Client object>");
}

TEST(Cosine, SimilaritiesInCandidateOrder) {
  // Length does not matter, only direction: {2, 0} gives 2 / (1 * 2) = 1, and {1, 1} gives 1 /
  // sqrt(2), which is sqrt(0.5).
  const auto s = cosine({1, 0}, {{2, 0}, {0, 3}, {-1, 0}, {1, 1}, {0, 0}});
  ASSERT_EQ(s.size(), 5u);
  EXPECT_DOUBLE_EQ(s[0], 1.0);
  EXPECT_DOUBLE_EQ(s[1], 0.0);
  EXPECT_DOUBLE_EQ(s[2], -1.0);
  EXPECT_NEAR(s[3], std::sqrt(0.5), 1e-12);
  EXPECT_EQ(s[4], 0.0);  // zero candidate
  // A zero reference also yields 0 where dividing by its length would give NaN.
  EXPECT_EQ(cosine({0, 0}, {{1, 2}}), std::vector<double>{0.0});
  EXPECT_TRUE(cosine({1}, {}).empty());
  // Parallel vectors never step past 1 through rounding.
  for (double v : cosine({0.1, 0.2, 0.3}, {{0.3, 0.6, 0.9}, {1e-3, 2e-3, 3e-3}})) EXPECT_LE(v, 1.0);
}

TEST(Cosine, UnequalLengthsNameBoth) {
  try {
    cosine({1, 2, 3}, {{1, 2, 3}, {1, 2}});
    FAIL();
  } catch (const ValueError& e) {
    // Candidates are numbered from zero, so the short second vector is candidate 1.
    EXPECT_EQ(e.message(),
              "Vectors must have the same length: the reference has 3 values, candidate 1 has 2");
  }
}

TEST(JsonText, ErrorsArePythons) {
  try {
    json_loads("{\"a\": }");
    FAIL();
  } catch (const JSONDecodeError& e) {
    EXPECT_EQ(e.class_name(), "JSONDecodeError");
    // The closing brace stands at offset 6 where a value should start; the column counts from one
    // and the offset from zero.
    EXPECT_EQ(e.message(), "Expecting value: line 1 column 7 (char 6)");
    EXPECT_EQ(e.pos(), 6u);
  }
  EXPECT_THROW(json_loads("x"), ValueError);
  // JSON has no notation for infinity, so with allow_nan off it is refused instead of written.
  EXPECT_THROW(json_dumps(std::numeric_limits<double>::infinity(), {.allow_nan = false}),
               ValueError);
  // The byte 0xff cannot occur in UTF-8, so this string has no JSON form.
  EXPECT_THROW(json_dumps(std::string("\xff")), ValueError);
  // Non-ASCII text is escaped by default, and a space follows the colon, as in Python's
  // json.dumps.
  EXPECT_EQ(json_dumps(Json{{"k", "é"}}), "{\"k\": \"\\u00e9\"}");
}

}  // namespace
}  // namespace qorv_core
