// The recording side of tracing: a provider whose spans go through span processors to
// exporters, and the in-memory exporter the tests read.
//
//   namespace trace = qorv_support::trace;
//   auto exporter = std::make_shared<trace::InMemorySpanExporter>();
//   auto provider = std::make_shared<trace::SdkTracerProvider>(
//       trace::Resource::create({{"service.name", "app"}}));
//   provider->add_span_processor(std::make_shared<trace::SimpleSpanProcessor>(exporter));
//   trace::set_tracer_provider(provider);
//   trace::get_tracer("my-lib")->start_span("work")->end();
//   std::vector<trace::SpanData> spans = exporter->get_finished_spans();
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qorv_support/trace/span.hpp"
#include "qorv_support/trace/tracer.hpp"

namespace qorv_support::trace {

enum class ExportResult { SUCCESS, FAILURE };

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Called by one processor at a time. Should not throw; a throw counts as FAILURE.
  virtual ExportResult export_spans(std::span<const SpanData> spans) = 0;
  virtual bool force_flush() { return true; }
  virtual void shutdown() {}
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // The span has started; the processor may still add attributes to it.
  virtual void on_start(Span& /*span*/, const std::optional<SpanContext>& /*parent*/) {}
  virtual void on_end(const SpanData& span) = 0;
  virtual bool force_flush() { return true; }
  virtual void shutdown() {}
};

// Hands each ended span to its exporter at once, on the thread that ended it.
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);
  void on_end(const SpanData& span) override;
  bool force_flush() override;
  void shutdown() override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::mutex mutex_;  // exporters see one call at a time
  bool shut_down_ = false;
};

struct BatchSpanProcessorOptions {
  std::size_t max_queue_size = 2048;  // spans ended beyond this while the queue is full are dropped
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
};

// Queues ended spans and exports them in batches on a worker thread of its own, so a slow
// exporter (a collector over the network) never holds up the code that ends spans.
class BatchSpanProcessor : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                              BatchSpanProcessorOptions options = {});
  ~BatchSpanProcessor() override;  // shuts down, exporting what is queued

  void on_end(const SpanData& span) override;
  // Exports everything ended before the call; returns when that is done.
  bool force_flush() override;
  void shutdown() override;
  std::size_t dropped_spans() const;

 private:
  void run();
  void export_batch(std::vector<SpanData>& batch);

  std::shared_ptr<SpanExporter> exporter_;
  BatchSpanProcessorOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_cv_;
  std::deque<SpanData> queue_;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  std::size_t dropped_ = 0;
  bool all_ok_ = true;
  bool stopping_ = false;
  bool shut_down_ = false;
  std::thread worker_;
};

// Keeps every exported span in memory, in the order spans ended. Thread-safe.
class InMemorySpanExporter : public SpanExporter {
 public:
  ExportResult export_spans(std::span<const SpanData> spans) override;
  void shutdown() override;

  std::vector<SpanData> get_finished_spans() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<SpanData> spans_;
  bool shut_down_ = false;
};

namespace detail {
struct ProviderState;
}

// Gives one tracer per (name, version); its spans go to the processors in the order added.
class SdkTracerProvider : public TracerProvider {
 public:
  explicit SdkTracerProvider(Resource resource = Resource::create());
  ~SdkTracerProvider() override;

  std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version = {}) override;
  // Also reaches spans started before the processor was added.
  void add_span_processor(std::shared_ptr<SpanProcessor> processor);
  const Resource& resource() const;

  bool force_flush();
  // Idempotent. Spans started afterwards do not record.
  void shutdown();

 private:
  std::shared_ptr<detail::ProviderState> state_;
  std::mutex tracers_mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Tracer>, std::less<>> tracers_;
};

}  // namespace qorv_support::trace
