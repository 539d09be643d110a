/*
 * Tests content-capture settings that are resolved from two places: a process-wide value per
 * registry, set through configure, and scoped values carried in a CaptureContext that the caller
 * passes to get. build_content_capture_accessors registers a domain with its default and returns
 * the configure and get pair. capture_content and get.override derive a new context from an
 * enclosing one and leave that one as it was.
 */
#include "qorv_core/capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qorv_core {
namespace {

// A domain's own settings type: it extends the common base with flags that default to off. The two
// JSON functions below let a scope be given as a plain mapping.
struct TraceContent : ContentCaptureConfig {
  bool input_text = false;
  bool output_text = false;
};

inline void to_json(Json& j, const TraceContent& c) {
  // The base part has to be written first, because this assignment replaces the whole of j and
  // would drop keys set earlier.
  j = static_cast<const ContentCaptureConfig&>(c);
  j["input_text"] = c.input_text;
  j["output_text"] = c.output_text;
}
inline void from_json(const Json& j, TraceContent& c) {
  static_cast<ContentCaptureConfig&>(c) = j.get<ContentCaptureConfig>();
  // A missing key reads as false, so a mapping may name just the settings it turns on.
  c.input_text = j.value("input_text", false);
  c.output_text = j.value("output_text", false);
}

TEST(ContentCapture, ProcessWideValueScopesAndOverride) {
  ContentCaptureRegistry registry;
  auto [configure, get] =
      build_content_capture_accessors(TraceContent{}, CaptureDomain::LM_TRACE_CONTENT, registry);
  EXPECT_FALSE(get().input_text);
  EXPECT_EQ(get().max_attribute_bytes, DEFAULT_MAX_ATTRIBUTE_BYTES);

  TraceContent on;
  on.output_text = true;
  configure(on);
  EXPECT_TRUE(get().output_text);

  // A scope from a trace_config mapping; null and an empty mapping keep the enclosing value.
  const CaptureContext scoped = capture_content(
      {}, Json{{"lm_trace_content", {{"input_text", true}, {"max_attribute_bytes", nullptr}}}},
      registry);
  EXPECT_TRUE(get(scoped).input_text);
  // The process-wide output_text is true at this point, yet the scope reads false: a non-empty
  // mapping is converted to a complete value and is not merged with the enclosing one.
  EXPECT_FALSE(get(scoped).output_text);
  // An explicit null leaves the limit empty, unlike the default of DEFAULT_MAX_ATTRIBUTE_BYTES
  // seen above.
  EXPECT_FALSE(get(scoped).max_attribute_bytes);
  EXPECT_TRUE(get().output_text);  // outside the scope: the process-wide value
  EXPECT_TRUE(get(capture_content(scoped, Json{{"lm_trace_content", nullptr}}, registry)).input_text);
  EXPECT_TRUE(get(capture_content(scoped, Json(nullptr), registry)).input_text);

  TraceContent narrow;
  // The override replaces the value as a whole, so the default-constructed narrow switches
  // input_text off again for the nested scope.
  const CaptureContext nested = get.override(scoped, narrow);
  EXPECT_FALSE(get(nested).input_text);
  EXPECT_TRUE(get(scoped).input_text);  // the enclosing scope is unchanged
}

TEST(ContentCapture, Errors) {
  ContentCaptureRegistry registry;
  auto accessors = build_content_capture_accessors(TraceContent{}, CaptureDomain::LM_TRACE_CONTENT, registry);
  // A domain can be registered once per registry; the second attempt throws even with an identical
  // default.
  EXPECT_THROW(build_content_capture_accessors(TraceContent{}, CaptureDomain::LM_TRACE_CONTENT, registry),
               ValueError);
  try {
    (void)capture_content({}, Json{{"video_trace", Json::object()}}, registry);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(),
              "Unknown capture domain 'video_trace'. Registered domains are: 'lm_trace_content'.");
  }
  // The registered type is TraceContent, so a value of its base class is refused although the
  // domain name is right.
  EXPECT_THROW((void)capture_content({}, {{"lm_trace_content", CaptureValue::of(ContentCaptureConfig{})}},
                                     registry),
               TypeError);
  EXPECT_THROW((void)capture_content({}, Json{{"lm_trace_content", {{"max_attribute_bytes", -1}}}},
                                     registry),
               Exception);
  EXPECT_THROW((void)capture_content({}, Json::array(), registry), TypeError);
  (void)accessors;
}

// Each registry reads its own domains: one without the domain refuses it by name, and two that
// hold it keep their own values.
TEST(ContentCapture, RegistriesReadOnlyTheirOwnDomains) {
  ContentCaptureRegistry bare;
  // Building a getter for an unregistered domain is accepted; the lookup, and so the error, comes
  // with the call.
  const ContentCaptureGetter<TraceContent> unregistered(CaptureDomain::LM_TRACE_CONTENT, &bare);
  try {
    (void)unregistered();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(),
              "Unknown capture domain 'lm_trace_content'. Registered domains are: none.");
  }

  ContentCaptureRegistry first;
  ContentCaptureRegistry second;
  auto [configure_first, get_first] =
      build_content_capture_accessors(TraceContent{}, CaptureDomain::LM_TRACE_CONTENT, first);
  auto [configure_second, get_second] =
      build_content_capture_accessors(TraceContent{}, CaptureDomain::LM_TRACE_CONTENT, second);
  TraceContent on;
  on.input_text = true;
  configure_first(on);
  EXPECT_TRUE(get_first().input_text);
  EXPECT_FALSE(get_second().input_text);
  (void)configure_second;
}

// Scopes are values passed down, so concurrent work on other threads never sees them, while the
// process-wide value is shared (and guarded).
TEST(ContentCapture, ScopesDoNotLeakAcrossConcurrentWork) {
  ContentCaptureRegistry registry;
  auto [configure, get] =
      build_content_capture_accessors(TraceContent{}, CaptureDomain::LM_TRACE_CONTENT, registry);
  TraceContent scoped_value;
  scoped_value.input_text = true;
  const CaptureContext scope = get.override({}, scoped_value);
  // Counted atomically from both threads and asserted once after the join.
  std::atomic<int> mismatches{0};
  std::thread other([&] {
    for (int i = 0; i < 500; ++i) {
      // This thread holds no scope and writes only values whose input_text is false, so reading
      // true here would mean that the main thread's scope had leaked.
      if (get().input_text) ++mismatches;
      TraceContent c;
      c.output_text = i % 2 == 0;
      configure(c);
    }
  });
  for (int i = 0; i < 500; ++i) {
    // The scoped value has to hold while the other thread keeps replacing the process-wide one.
    if (!get(scope).input_text) ++mismatches;
  }
  // The thread uses the locals by reference, so it must end before they are read for the verdict
  // or destroyed.
  other.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qorv_core
