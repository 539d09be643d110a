/*
 * Checks the attribute keys and the tracer that the package records its spans with. The tracer is
 * created on first use from a version lookup and then reused, so the tests look at what happens
 * when that lookup finds nothing, throws, or is raced by several threads. Separate PackageTracer
 * objects with injected lookups keep these cases away from the process-wide tracer. Each of those
 * tests holds a span capture while its tracer is created.
 */
#include "qorv_inference/observability/tracing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "qorv_inference/version.hpp"
#include "qorv_support/trace/sdk.hpp"
#include "tests/testing/span_capture.hpp"

namespace qorv_inference::observability {
namespace {

TEST(SpanAttribute, KeysAsRecordedOnSpans) {
  // These strings are what trace consumers query, so renaming one breaks them even though the code
  // still compiles. The literals are repeated here to make such a change visible.
  const std::vector<std::pair<std::string_view, std::string_view>> keys = {
      {SpanAttribute::COMPONENT_NAME, "qorv.component.name"},
      {SpanAttribute::ERROR_TYPE, "error.type"},
      {SpanAttribute::INPUT_MESSAGES, "gen_ai.input.messages"},
      {SpanAttribute::OPERATION_NAME, "gen_ai.operation.name"},
      {SpanAttribute::OUTPUT_MESSAGES, "gen_ai.output.messages"},
      {SpanAttribute::PROVIDER_NAME, "gen_ai.provider.name"},
      {SpanAttribute::REQUEST_MODEL, "gen_ai.request.model"},
      {SpanAttribute::REQUEST_STREAM, "gen_ai.request.stream"},
      {SpanAttribute::RESPONSE_IS_BYOK, "qorv.response.is_byok"},
      {SpanAttribute::RESPONSE_PROVIDER_NAME, "qorv.response.provider.name"},
      {SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, "gen_ai.response.time_to_first_chunk"},
      {SpanAttribute::SYSTEM_INSTRUCTIONS, "gen_ai.system_instructions"},
      {SpanAttribute::TOOL_DEFINITIONS, "gen_ai.tool.definitions"},
      {SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS, "gen_ai.usage.cache_read.input_tokens"},
      {SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS, "gen_ai.usage.cache_write.input_tokens"},
      {SpanAttribute::USAGE_INPUT_TOKENS, "gen_ai.usage.input_tokens"},
      {SpanAttribute::USAGE_OUTPUT_TOKENS, "gen_ai.usage.output_tokens"},
      {SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS, "gen_ai.usage.reasoning.output_tokens"},
      {SpanAttribute::USAGE_STATUS, "qorv.usage.status"},
      {SpanAttribute::USAGE_INVALID_REASON, "qorv.usage.invalid_reason"},
  };
  for (const auto& [constant, key] : keys) EXPECT_EQ(constant, key);
}

TEST(GetTracer, OneTracerForTheProcessNamedAfterThePackage) {
  qorv_testing::SpanCapture capture;
  auto& tracer = get_tracer();
  // Compares addresses, not values: the second call must hand back the same object.
  EXPECT_EQ(&get_tracer(), &tracer);
  EXPECT_EQ(tracer.instrumentation_scope(),
            (qorv_support::trace::InstrumentationScope{"qorv-inference", std::string(VERSION)}));

  // Sends a real span through the tracer to confirm that the kind, the scope name and an attribute
  // set through a constant all arrive in the finished span.
  auto span = tracer.start_span("chat m", {.kind = qorv_support::trace::SpanKind::CLIENT});
  span->set_attribute(SpanAttribute::REQUEST_MODEL, "m");
  span->end();
  auto recorded = capture.only("chat m");
  EXPECT_EQ(recorded.kind, qorv_support::trace::SpanKind::CLIENT);
  EXPECT_EQ(recorded.scope.name, "qorv-inference");
  EXPECT_EQ(*recorded.attributes.find("gen_ai.request.model"),
            qorv_support::trace::AttributeValue(std::string("m")));
}

TEST(PackageTracer, VersionFallsBackOnlyWhenNotInstalled) {
  qorv_testing::SpanCapture capture;
  // A lookup that returns no value means the package is not installed, and only then is 0.0.0
  // used. A lookup that throws is a different case, covered by the next test.
  detail::PackageTracer missing([] { return std::nullopt; });
  EXPECT_EQ(missing.get().instrumentation_scope().version, "0.0.0");
  detail::PackageTracer installed([] { return std::optional<std::string>("2.3.4"); });
  EXPECT_EQ(installed.get().instrumentation_scope().version, "2.3.4");
}

TEST(PackageTracer, FailedLookupRaisesAndTheNextCallCreates) {
  qorv_testing::SpanCapture capture;
  int calls = 0;
  detail::PackageTracer tracer([&]() -> std::optional<std::string> {
    // Fails on the first call only, imitating a passing error.
    if (++calls == 1) throw std::runtime_error("metadata unreadable");
    return "1.0.0";
  });
  EXPECT_THROW(tracer.get(), std::runtime_error);
  // The failure must not be remembered: this call runs the lookup again and succeeds. The third
  // get() returns the stored tracer without a lookup, which is why the count ends at 2 and not 3.
  auto& created = tracer.get();
  EXPECT_EQ(created.instrumentation_scope().version, "1.0.0");
  EXPECT_EQ(&tracer.get(), &created);
  EXPECT_EQ(calls, 2);
}

TEST(PackageTracer, ConcurrentFirstCallsCreateOnce) {
  qorv_testing::SpanCapture capture;
  // Atomic because, if creation were not serialized, several threads would increment it at the
  // same time.
  std::atomic<int> lookups{0};
  detail::PackageTracer tracer([&]() -> std::optional<std::string> {
    ++lookups;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
    return "1.0.0";
  });
  // Sized up front so that each thread writes its own element and the vector never reallocates; no
  // lock is needed.
  std::vector<qorv_support::trace::Tracer*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, since the loop variable changes while the threads are
    // running.
    threads.emplace_back([&, i] { seen[i] = &tracer.get(); });
  }
  // Joining first makes the plain pointers in seen readable without a data race.
  for (auto& t : threads) t.join();
  EXPECT_EQ(lookups.load(), 1);
  for (auto* t : seen) EXPECT_EQ(t, seen[0]);
}

TEST(PackageTracer, ProviderInstalledLaterIsNotAsked) {
  qorv_testing::SpanCapture capture;
  detail::PackageTracer tracer(detail::installed_version);
  // Creates the tracer under the capture's provider. Everything after this checks that it stays
  // bound to that provider.
  auto& first = tracer.get();

  auto later_exporter = std::make_shared<qorv_support::trace::InMemorySpanExporter>();
  auto later = std::make_shared<qorv_support::trace::SdkTracerProvider>();
  later->add_span_processor(std::make_shared<qorv_support::trace::SimpleSpanProcessor>(later_exporter));
  // Replaces the global provider with one that has its own exporter, so a span going to the wrong
  // place would show up there.
  qorv_support::trace::set_tracer_provider(later);
  EXPECT_EQ(&tracer.get(), &first);
  tracer.get().start_span("kept")->end();
  // Puts the shared test provider back before the assertions, as the global provider outlives this
  // test.
  qorv_support::trace::set_tracer_provider(qorv_testing::SpanCapture::provider());
  EXPECT_TRUE(later_exporter->get_finished_spans().empty());
  EXPECT_EQ(capture.named("kept").size(), 1u);
}

}  // namespace
}  // namespace qorv_inference::observability
