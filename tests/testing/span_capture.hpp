// Span capture for tests: the process-wide tracer provider, installed once, with an
// in-memory exporter; each SpanCapture starts from an empty list.
//
//   qorv_testing::SpanCapture capture;
//   ... code under test opens and ends spans on any tracer ...
//   const auto& span = capture.only("chat gpt-4.1");
//   EXPECT_EQ(std::get<std::string>(*span.attributes.find("gen_ai.request.model")), "gpt-4.1");
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "qorv_support/trace/sdk.hpp"

namespace qorv_testing {

class SpanCapture {
 public:
  SpanCapture();   // clears spans ended before
  ~SpanCapture();  // and again, so one test's spans never reach the next

  std::vector<qorv_support::trace::SpanData> spans() const;
  std::vector<qorv_support::trace::SpanData> named(std::string_view name) const;
  // The one ended span of that name; fails the test (and throws) otherwise.
  qorv_support::trace::SpanData only(std::string_view name) const;

  // The installed provider and its exporter (to reinstall it after a test replaced it).
  static std::shared_ptr<qorv_support::trace::SdkTracerProvider> provider();
  static std::shared_ptr<qorv_support::trace::InMemorySpanExporter> exporter();
};

}  // namespace qorv_testing
