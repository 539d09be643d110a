/*
 * Checks the tracing SDK inside one process: a provider hands out tracers, tracers start spans,
 * and an ended span goes through a processor to an exporter that the test reads.
 * SimpleSpanProcessor exports before end() returns, so results can be compared at once, without a
 * flush. Most tests own a private provider. The two GlobalProvider tests change the process-wide
 * one instead, and must set it back to null because it outlives a single test.
 */
#include "qorv_support/trace/sdk.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qorv_support/trace/tracer.hpp"

namespace qorv_support::trace {
namespace {

using namespace std::chrono_literals;

// A provider wired to an in-memory exporter. The members are initialised before the constructor
// body runs, so both exist when the processor is attached. spans() returns a copy, which spans
// that end later do not change.
struct Recording {
  std::shared_ptr<InMemorySpanExporter> exporter = std::make_shared<InMemorySpanExporter>();
  std::shared_ptr<SdkTracerProvider> provider = std::make_shared<SdkTracerProvider>();
  Recording() { provider->add_span_processor(std::make_shared<SimpleSpanProcessor>(exporter)); }
  std::vector<SpanData> spans() const { return exporter->get_finished_spans(); }
};

TimePoint at(std::int64_t nanos) {
  return TimePoint(std::chrono::nanoseconds(nanos));
}

TEST(SdkSpan, RecordsEverythingSetInOrder) {
  Recording rec;
  auto tracer = rec.provider->get_tracer("lib", "1.0");
  auto span = tracer->start_span("chat m", {.kind = SpanKind::CLIENT,
                                            .attributes = {{"first", "set at start"}},
                                            .start_time = at(1'000)});
  ASSERT_TRUE(span->is_recording());
  // A string literal converts to bool by a built-in conversion, which C++ ranks ahead of building
  // a std::string. The expected value below shows that the text is stored as text.
  span->set_attribute("text", "literal");
  span->set_attribute("string", std::string("owned"));
  span->set_attribute("view", std::string_view("viewed"));
  span->set_attribute("flag", true);
  span->set_attribute("count", 7);
  // 2^40 does not fit in 32 bits, so narrowing on the way to storage would show.
  span->set_attribute("tokens", std::int64_t{1} << 40);
  span->set_attribute("ratio", 0.25);
  span->set_attribute("first", "replaced");  // keeps its first position
  span->set_attribute("", "ignored");
  span->add_event("retry", {{"attempt", 2}}, at(1'500));
  span->update_name("chat m2");
  span->end(at(2'000));

  auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "chat m2");
  EXPECT_EQ(s.kind, SpanKind::CLIENT);
  EXPECT_EQ(s.start_time, at(1'000));
  EXPECT_EQ(s.end_time, at(2'000));
  EXPECT_EQ(s.scope, (InstrumentationScope{"lib", "1.0"}));
  ASSERT_TRUE(s.resource);
  EXPECT_EQ(*s.resource, Resource::create());
  // Order and stored type both count here. The literal, the owned string and the view all end up
  // as std::string, and the plain int 7 as a 64-bit integer.
  const Attributes expected = {{"first", std::string("replaced")},
                               {"text", std::string("literal")},
                               {"string", std::string("owned")},
                               {"view", std::string("viewed")},
                               {"flag", true},
                               {"count", std::int64_t{7}},
                               {"tokens", std::int64_t{1} << 40},
                               {"ratio", 0.25}};
  EXPECT_EQ(s.attributes, expected);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0], (Event{"retry", at(1'500), {{"attempt", std::int64_t{2}}}}));
}

// Applies each list of set_status calls in order and compares the final status. The table sets out
// the precedence: UNSET changes nothing, ERROR can still be raised to OK, and OK drops its
// description and stays. So ERROR "boom" followed by OK ends as OK without text, while OK followed
// by ERROR "late" remains OK.
TEST(SdkSpan, StatusRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<StatusCode, std::string>> calls;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"error keeps description", {{StatusCode::ERROR, "boom"}}, {StatusCode::ERROR, "boom"}},
      {"ok drops description", {{StatusCode::OK, "fine"}}, {StatusCode::OK, ""}},
      {"unset is ignored",
       {{StatusCode::ERROR, "boom"}, {StatusCode::UNSET, ""}},
       {StatusCode::ERROR, "boom"}},
      {"ok is final", {{StatusCode::OK, ""}, {StatusCode::ERROR, "late"}}, {StatusCode::OK, ""}},
      {"error then ok", {{StatusCode::ERROR, "boom"}, {StatusCode::OK, ""}}, {StatusCode::OK, ""}},
  };
  for (const auto& c : cases) {
    // A fresh recording for each case keeps earlier spans out, so the span under test is at index
    // 0.
    Recording rec;
    auto span = rec.provider->get_tracer("lib")->start_span("s");
    for (const auto& [code, text] : c.calls) span->set_status(code, text);
    span->end();
    ASSERT_EQ(rec.spans().size(), 1u);
    EXPECT_EQ(rec.spans()[0].status, c.expected) << c.name;
  }
}

TEST(SdkSpan, NothingChangesAfterEndAndEndingTwiceExportsOnce) {
  Recording rec;
  auto span = rec.provider->get_tracer("lib")->start_span("s");
  span->end(at(5));
  EXPECT_FALSE(span->is_recording());
  span->set_attribute("late", 1);
  span->add_event("late");
  span->set_status(StatusCode::ERROR, "late");
  span->update_name("late");
  // Passes 9 ns where the first call passed 5 ns. The recorded 5 shows that the first end wins,
  // and the size check shows that nothing was exported again.
  span->end(at(9));
  auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "s");
  EXPECT_TRUE(spans[0].attributes.empty());
  EXPECT_TRUE(spans[0].events.empty());
  EXPECT_EQ(spans[0].status, Status{});
  EXPECT_EQ(spans[0].end_time, at(5));
}

TEST(SdkSpan, DroppedWithoutEndIsStillExported) {
  Recording rec;
  // The span's handle is a temporary that is gone at the end of this statement, so the export has
  // to happen during its destruction, before the next line reads the result.
  rec.provider->get_tracer("lib")->start_span("forgotten")->set_attribute("k", "v");
  auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "forgotten");
  EXPECT_GE(spans[0].end_time, spans[0].start_time);
}

TEST(SdkSpan, ExplicitParentJoinsItsTrace) {
  Recording rec;
  auto tracer = rec.provider->get_tracer("lib");
  auto root = tracer->start_span("root");
  auto child = tracer->start_span("child", {.parent = root->context()});
  auto other_root = tracer->start_span("other", {.parent = SpanContext{}});  // invalid: new trace
  ASSERT_TRUE(root->context().is_valid());
  EXPECT_EQ(child->context().trace_id, root->context().trace_id);
  EXPECT_NE(child->context().span_id, root->context().span_id);
  EXPECT_NE(other_root->context().trace_id, root->context().trace_id);
  // The ending order fixes the indexes used below: child is 0, other is 1 and root is 2.
  child->end();
  other_root->end();
  root->end();
  auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "child");  // in the order they ended
  EXPECT_EQ(spans[0].parent_span_id, root->context().span_id);
  // Both remaining spans are roots. The one started with an invalid parent context must not record
  // that context as its parent.
  EXPECT_FALSE(spans[1].parent_span_id.is_valid());
  EXPECT_FALSE(spans[2].parent_span_id.is_valid());
  // Two hex digits per byte: 16 bytes give 32 characters for the trace id, and 8 bytes give 16 for
  // the span id.
  EXPECT_EQ(root->context().trace_id.to_hex().size(), 32u);
  EXPECT_EQ(root->context().span_id.to_hex().size(), 16u);
}

TEST(SdkTracerProvider, OneTracerPerNameAndVersion) {
  SdkTracerProvider provider;
  auto a = provider.get_tracer("lib", "1.0");
  // Compares the returned pointers, so this is about getting the same tracer object back and not
  // merely an equal one.
  EXPECT_EQ(provider.get_tracer("lib", "1.0"), a);
  EXPECT_NE(provider.get_tracer("lib", "2.0"), a);
  EXPECT_NE(provider.get_tracer("other", "1.0"), a);
  EXPECT_EQ(a->instrumentation_scope(), (InstrumentationScope{"lib", "1.0"}));
}

TEST(SdkTracerProvider, ProcessorAddedLaterSeesOpenSpansAndShutdownStopsRecording) {
  auto exporter = std::make_shared<InMemorySpanExporter>();
  SdkTracerProvider provider(Resource::create({{"service.name", "svc"}, {"env", "test"}}));
  EXPECT_EQ(provider.resource().attributes,
            (Attributes{{"service.name", std::string("svc")}, {"env", std::string("test")}}));
  // Started while the provider has no processor. Its export below shows that processors are looked
  // up when a span ends, not fixed when it starts.
  auto early = provider.get_tracer("lib")->start_span("early");
  provider.add_span_processor(std::make_shared<SimpleSpanProcessor>(exporter));
  early->end();
  ASSERT_EQ(exporter->get_finished_spans().size(), 1u);

  auto open = provider.get_tracer("lib")->start_span("open");
  provider.shutdown();
  // A repeated shutdown has to be harmless, since an owner may call it more than once.
  provider.shutdown();
  open->end();  // its processor is shut down: nothing more is exported
  // After shutdown a new span records nothing and takes over its parent's context unchanged, so
  // work further down still joins the caller's trace. The parent's context stays readable although
  // that span has ended.
  auto after = provider.get_tracer("lib")->start_span("after", {.parent = early->context()});
  EXPECT_FALSE(after->is_recording());
  EXPECT_EQ(after->context(), early->context());
  EXPECT_EQ(exporter->get_finished_spans().size(), 1u);
}

// The export runs as part of end(), so an exception from the exporter would come out in the code
// being traced unless the processor stops it.
TEST(SimpleSpanProcessor, ThrowingExporterDoesNotReachTheTracedCode) {
  struct Throwing : SpanExporter {
    ExportResult export_spans(std::span<const SpanData>) override {
      throw std::runtime_error("collector down");
    }
  };
  SdkTracerProvider provider;
  provider.add_span_processor(std::make_shared<SimpleSpanProcessor>(std::make_shared<Throwing>()));
  auto span = provider.get_tracer("lib")->start_span("s");
  EXPECT_NO_THROW(span->end());
}

TEST(SdkTracerProvider, SpansFromManyThreads) {
  Recording rec;
  auto tracer = rec.provider->get_tracer("lib");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The tracer can be captured by
    // reference, as it lives until after the joins.
    threads.emplace_back([&tracer, t] {
      for (int i = 0; i < 50; ++i) {
        auto span = tracer->start_span("s");
        span->set_attribute("thread", t);
        span->end();
      }
    });
  }
  // All threads must finish before the spans are read: 4 threads with 50 spans each give the 200
  // expected below, and 200 distinct ids rule out duplicates.
  for (auto& th : threads) th.join();
  auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 200u);
  std::set<std::string> ids;
  for (const auto& s : spans) ids.insert(s.context.span_id.to_hex());
  EXPECT_EQ(ids.size(), 200u);
}

TEST(GlobalProvider, NoOpUntilInstalledThenTracersFollowIt) {
  // A tracer taken before any installation.
  auto early = get_tracer("early-lib", "3.1");
  // Sets the first byte of each id to 1 and 2 and the rest to zero, which gives a fixed context
  // that is easy to compare.
  SpanContext parent{.trace_id = {{1}}, .span_id = {{2}}, .trace_flags = 1};
  EXPECT_FALSE(early->records());
  auto noop = early->start_span("s", {.parent = parent});
  EXPECT_FALSE(noop->is_recording());
  EXPECT_EQ(noop->context(), parent);  // carries its parent so children stay in the trace
  noop->set_attribute("k", "v");
  noop->end();

  Recording rec;
  set_tracer_provider(rec.provider);
  EXPECT_EQ(get_tracer_provider(), rec.provider);
  EXPECT_TRUE(early->records());
  auto span = early->start_span("after install");
  EXPECT_TRUE(span->is_recording());
  span->end();
  auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].scope, (InstrumentationScope{"early-lib", "3.1"}));

  // Clearing the global provider affects tracers taken from now on. The early one has already been
  // used with rec.provider and keeps recording through it.
  set_tracer_provider(nullptr);
  EXPECT_FALSE(get_tracer("late-lib")->records());
  EXPECT_FALSE(get_tracer("late-lib")->start_span("s")->is_recording());
  EXPECT_TRUE(early->records());
  EXPECT_TRUE(early->start_span("still bound")->is_recording());
}

// A stand-in binds when it is used, to the provider installed then: one installed and removed
// before its first use leaves it unbound.
TEST(GlobalProvider, TracerBindsToTheProviderInstalledAtItsUse) {
  auto early = get_tracer("idle-lib", "1.0");
  Recording removed;
  set_tracer_provider(removed.provider);
  set_tracer_provider(nullptr);
  EXPECT_FALSE(early->records());
  EXPECT_FALSE(early->start_span("unbound")->is_recording());

  // The unsuccessful uses above did not fix the tracer in its no-op state: it picks up this
  // provider at its next use.
  Recording installed;
  set_tracer_provider(installed.provider);
  EXPECT_TRUE(early->records());
  early->start_span("bound")->end();
  EXPECT_EQ(installed.spans().size(), 1u);
  EXPECT_TRUE(removed.spans().empty());
  // Leaves no provider installed for tests that run later in the same process.
  set_tracer_provider(nullptr);
}

}  // namespace
}  // namespace qorv_support::trace
