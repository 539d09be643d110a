/*
 * Drives BatchSpanProcessor through its public calls and checks what a test exporter received.
 * Spans enter through on_end and leave on a worker, so each test needs an event that makes the
 * export certain before it looks: a flush, a shutdown or, in one test, the timer. The other tests
 * set a 10 s schedule delay, which keeps the timer from exporting first. The test shares ownership
 * of its in-memory sinks, so it can read them while the processor is still using them.
 */
#include <gtest/gtest.h>

#include <future>

#include "qorv_support/trace/sdk.hpp"

namespace qorv_support::trace {
namespace {

using namespace std::chrono_literals;

SpanData span_named(std::string name) {
  SpanData s;
  s.name = std::move(name);
  return s;
}

std::vector<std::string> names(const std::vector<SpanData>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.name);
  return out;
}

// Holds the worker inside its first export until released.
struct GatedExporter : SpanExporter {
  std::promise<void> entered;
  std::shared_future<void> gate;
  std::atomic<bool> first{true};
  std::shared_ptr<InMemorySpanExporter> sink = std::make_shared<InMemorySpanExporter>();

  explicit GatedExporter(std::shared_future<void> g) : gate(std::move(g)) {}
  ExportResult export_spans(std::span<const SpanData> spans) override {
    // exchange lets just the first call through to the gate. A second set_value on the same
    // promise would throw, and later batches must pass straight to the sink.
    if (first.exchange(false)) {
      entered.set_value();
      gate.wait();
    }
    return sink->export_spans(spans);
  }
};

TEST(BatchSpanProcessor, FlushExportsEverythingEndedBeforeInOrderAndInBatches) {
  auto sink = std::make_shared<InMemorySpanExporter>();
  BatchSpanProcessor processor(
      sink, {.max_queue_size = 100, .schedule_delay = 10s, .max_export_batch_size = 4});
  // Ten spans at a batch size of 4 need at least three exports, for example 4, 4 and 2, so the
  // order check below spans batch borders.
  for (int i = 0; i < 10; ++i) processor.on_end(span_named("s" + std::to_string(i)));
  EXPECT_TRUE(processor.force_flush());
  auto got = names(sink->get_finished_spans());
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], "s" + std::to_string(i));
  EXPECT_TRUE(processor.force_flush());  // nothing queued: returns at once
}

TEST(BatchSpanProcessor, TimerExportsWithoutAFlush) {
  auto sink = std::make_shared<InMemorySpanExporter>();
  BatchSpanProcessor processor(sink, {.schedule_delay = 20ms});
  processor.on_end(span_named("late"));
  // Polls for up to 200 x 10 ms, about 2 s, so a slow machine gets time while a quick one leaves
  // the loop early.
  for (int i = 0; i < 200 && sink->get_finished_spans().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(names(sink->get_finished_spans()), std::vector<std::string>{"late"});
}

TEST(BatchSpanProcessor, FullQueueDropsInsteadOfBlocking) {
  std::promise<void> release;
  auto exporter = std::make_shared<GatedExporter>(release.get_future().share());
  BatchSpanProcessor processor(
      exporter, {.max_queue_size = 2, .schedule_delay = 10s, .max_export_batch_size = 1});
  processor.on_end(span_named("held"));
  exporter->entered.get_future().wait();  // the worker is stuck exporting "held"
  // "held" is already with the exporter, so "a" and "b" fill the two queue places and the next
  // span is the single drop. Without the wait above, "held" could still take a place and the count
  // would vary.
  processor.on_end(span_named("a"));
  processor.on_end(span_named("b"));
  processor.on_end(span_named("dropped"));
  EXPECT_EQ(processor.dropped_spans(), 1u);
  // Has to come before the flush, because the worker cannot export "a" and "b" while it waits at
  // the gate.
  release.set_value();
  EXPECT_TRUE(processor.force_flush());
  EXPECT_EQ(names(exporter->sink->get_finished_spans()),
            (std::vector<std::string>{"held", "a", "b"}));
}

TEST(BatchSpanProcessor, ShutdownExportsWhatIsQueuedThenIgnoresNewSpans) {
  struct Counting : InMemorySpanExporter {
    std::atomic<int> shutdowns{0};
    void shutdown() override {
      ++shutdowns;
      InMemorySpanExporter::shutdown();
    }
  };
  // Declared outside the block so the shutdown count can be read after the processor's destructor
  // has run.
  auto sink = std::make_shared<Counting>();
  {
    BatchSpanProcessor processor(sink, {.schedule_delay = 10s});
    processor.on_end(span_named("queued"));
    processor.shutdown();
    processor.on_end(span_named("after"));
    EXPECT_EQ(names(sink->get_finished_spans()), std::vector<std::string>{"queued"});
  }  // the destructor's shutdown does nothing more
  EXPECT_EQ(sink->shutdowns.load(), 1);
}

TEST(BatchSpanProcessor, FailingExportIsReportedByFlush) {
  struct Failing : SpanExporter {
    ExportResult export_spans(std::span<const SpanData>) override { return ExportResult::FAILURE; }
  };
  BatchSpanProcessor processor(std::make_shared<Failing>(), {.schedule_delay = 10s});
  processor.on_end(span_named("s"));
  EXPECT_FALSE(processor.force_flush());
}

}  // namespace
}  // namespace qorv_support::trace
