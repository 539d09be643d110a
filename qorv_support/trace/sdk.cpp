/*
 * Records spans and delivers them to exporters. A tracer builds each span's data and announces it
 * to the processors; the span then collects changes under its own lock until `end()` freezes it
 * and hands a copy to the same provider's processors. From there it is exported either on the
 * ending thread or through a queue drained by a worker thread. Provider, tracers and spans share
 * one `ProviderState`, so a span can still be delivered after the provider object is gone.
 * Shutdown is one-way at every level.
 */
#include "qorv_support/trace/sdk.hpp"

#include <random>

namespace qorv_support::trace {

namespace detail {

// `mutex` guards `processors`, `shut_down` and `random`. `resource` is set once and points to
// const data, so it is read without the lock.
struct ProviderState {
  explicit ProviderState(Resource r) : resource(std::make_shared<const Resource>(std::move(r))) {}

  std::shared_ptr<const Resource> resource;
  std::mutex mutex;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  bool shut_down = false;
  std::mt19937_64 random{std::random_device{}()};

  // Callers loop over the copy with the mutex released, so a slow processor does not block other
  // spans, and one that starts or ends a span itself does not deadlock on this mutex. The copied
  // pointers also keep the processors alive during the loop.
  std::vector<std::shared_ptr<SpanProcessor>> processors_copy() {
    std::lock_guard lock(mutex);
    return processors;
  }

  // Draws one 64-bit word per 8 bytes, low byte first: a word ending in 0x0102 puts 0x02 in
  // `bytes[i]` and 0x01 in `bytes[i + 1]`. A 16-byte trace id takes two words, a span id one. All
  // zeros means an invalid id, so such a draw is repeated.
  template <std::size_t N>
  void fill_random_nonzero(std::array<std::uint8_t, N>& bytes) {
    std::lock_guard lock(mutex);
    bool nonzero = false;
    while (!nonzero) {
      for (std::size_t i = 0; i < N; i += 8) {
        auto word = random();
        for (std::size_t k = 0; k < 8 && i + k < N; ++k) {
          bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
          nonzero = nonzero || bytes[i + k] != 0;
        }
      }
    }
  }
};

}  // namespace detail

namespace {

class SdkSpan final : public Span {
 public:
  SdkSpan(std::shared_ptr<detail::ProviderState> state, SpanData data)
      : state_(std::move(state)), data_(std::move(data)) {}

  // A span dropped without end() still reaches the exporters rather than vanishing.
  ~SdkSpan() override {
    // An exception leaving a destructor would terminate the program, so whatever a processor
    // throws is swallowed here. After an explicit `end()` this call does nothing.
    try {
      end(std::nullopt);
    } catch (...) {
    }
  }

  // Needs no lock: the context is fixed before the span is built and no method changes it.
  SpanContext context() const override { return data_.context; }

  bool is_recording() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

  void add_event(std::string name, Attributes attributes, std::optional<TimePoint> time) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    data_.events.push_back(Event{std::move(name), time.value_or(now()), std::move(attributes)});
  }

  void set_status(StatusCode code, std::string description) override {
    std::lock_guard lock(mutex_);
    // ERROR can still be replaced, but OK cannot: ERROR "timeout" followed by OK leaves OK with an
    // empty description, and a later ERROR is ignored.
    if (ended_ || code == StatusCode::UNSET || data_.status.code == StatusCode::OK) return;
    if (code != StatusCode::ERROR) description.clear();
    data_.status = Status{code, std::move(description)};
  }

  void update_name(std::string name) override {
    std::lock_guard lock(mutex_);
    if (!ended_) data_.name = std::move(name);
  }

  void end(std::optional<TimePoint> end_time) override {
    SpanData finished;
    {
      // Marking the span ended and copying its data under one lock means that, of two racing
      // calls, just one delivers, and no later change slips into the copy. The lock is released
      // before the processors run, so they may call back into the span.
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      data_.end_time = end_time.value_or(now());
      finished = data_;
    }
    for (const auto& processor : state_->processors_copy()) processor->on_end(finished);
  }

 protected:
  void do_set_attribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mutex_);
    if (!ended_) data_.attributes.set(key, std::move(value));
  }

 private:
  std::shared_ptr<detail::ProviderState> state_;
  mutable std::mutex mutex_;
  SpanData data_;
  bool ended_ = false;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(InstrumentationScope scope, std::shared_ptr<detail::ProviderState> state)
      : Tracer(std::move(scope)), state_(std::move(state)) {}

  std::shared_ptr<Span> start_span(std::string name, SpanOptions options) override {
    // A parent with an all-zero trace or span id counts as no parent, so the span becomes a root
    // with a fresh trace id.
    const bool has_parent = options.parent && options.parent->is_valid();
    {
      // This lock must end with its block: `fill_random_nonzero` and `processors_copy` below take
      // the same non-recursive mutex.
      std::lock_guard lock(state_->mutex);
      if (state_->shut_down) {
        return make_non_recording_span(has_parent ? *options.parent : SpanContext{});
      }
    }
    SpanData data;
    data.name = std::move(name);
    data.kind = options.kind;
    if (has_parent) {
      data.context.trace_id = options.parent->trace_id;
      data.parent_span_id = options.parent->span_id;
    } else {
      state_->fill_random_nonzero(data.context.trace_id.bytes);
    }
    state_->fill_random_nonzero(data.context.span_id.bytes);
    data.context.trace_flags = 0x01;  // every span is sampled
    data.start_time = options.start_time.value_or(now());
    data.attributes = std::move(options.attributes);
    data.scope = instrumentation_scope();
    data.resource = state_->resource;

    auto span = std::make_shared<SdkSpan>(state_, std::move(data));
    for (const auto& processor : state_->processors_copy()) {
      // Runs before the caller gets the span, so attributes set by a processor are in place first.
      // The parent is passed as given, even if it was invalid and not used.
      processor->on_start(*span, options.parent);
    }
    return span;
  }

 private:
  std::shared_ptr<detail::ProviderState> state_;
};

}  // namespace

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

void SimpleSpanProcessor::on_end(const SpanData& span) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || !exporter_) return;
  try {
    exporter_->export_spans(std::span<const SpanData>(&span, 1));
  } catch (...) {
    // A failing exporter must not break the traced code.
  }
}

bool SimpleSpanProcessor::force_flush() {
  std::lock_guard lock(mutex_);
  // Having nothing to flush, after shutdown or without an exporter, counts as success.
  if (shut_down_ || !exporter_) return true;
  try {
    return exporter_->force_flush();
  } catch (...) {
    return false;
  }
}

void SimpleSpanProcessor::shutdown() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  // Set before the exporter is called, so an exporter that throws is not shut down a second time.
  shut_down_ = true;
  if (!exporter_) return;
  try {
    exporter_->shutdown();
  } catch (...) {
  }
}

ExportResult InMemorySpanExporter::export_spans(std::span<const SpanData> spans) {
  std::lock_guard lock(mutex_);
  // Shutdown refuses new spans but keeps the stored ones readable; `clear()` does not reopen the
  // exporter.
  if (shut_down_) return ExportResult::FAILURE;
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return ExportResult::SUCCESS;
}

void InMemorySpanExporter::shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
}

std::vector<SpanData> InMemorySpanExporter::get_finished_spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

void InMemorySpanExporter::clear() {
  std::lock_guard lock(mutex_);
  spans_.clear();
}

SdkTracerProvider::SdkTracerProvider(Resource resource)
    : state_(std::make_shared<detail::ProviderState>(std::move(resource))) {}

SdkTracerProvider::~SdkTracerProvider() = default;

std::shared_ptr<Tracer> SdkTracerProvider::get_tracer(std::string_view name,
                                                      std::string_view version) {
  std::lock_guard lock(tracers_mutex_);
  auto key = std::pair{std::string(name), std::string(version)};
  auto it = tracers_.find(key);
  if (it == tracers_.end()) {
    // The scope copies both strings before `key` is moved into the map below; swapping the two
    // steps would give the tracer empty names.
    auto tracer = std::make_shared<SdkTracer>(InstrumentationScope{key.first, key.second}, state_);
    it = tracers_.emplace(std::move(key), std::move(tracer)).first;
  }
  return it->second;
}

void SdkTracerProvider::add_span_processor(std::shared_ptr<SpanProcessor> processor) {
  std::lock_guard lock(state_->mutex);
  if (processor) state_->processors.push_back(std::move(processor));
}

const Resource& SdkTracerProvider::resource() const {
  return *state_->resource;
}

bool SdkTracerProvider::force_flush() {
  bool ok = true;
  // The call stands left of `&&` so that an earlier failure does not skip the remaining
  // processors.
  for (const auto& processor : state_->processors_copy()) ok = processor->force_flush() && ok;
  return ok;
}

void SdkTracerProvider::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return;
    state_->shut_down = true;
  }
  // Runs without the state mutex, since a batch processor may take long to drain its queue here.
  for (const auto& processor : state_->processors_copy()) processor->shutdown();
}

}  // namespace qorv_support::trace

namespace qorv_support::trace {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  // A zero queue size would drop every span. A zero batch size would keep the worker's wait
  // condition true while no batch ever took a span. Both are raised to 1 before the thread starts
  // reading them.
  if (options_.max_queue_size == 0) options_.max_queue_size = 1;
  if (options_.max_export_batch_size == 0) options_.max_export_batch_size = 1;
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  shutdown();
}

void BatchSpanProcessor::on_end(const SpanData& span) {
  std::lock_guard lock(mutex_);
  // Spans arriving after the stop are ignored and do not count in `dropped_`.
  if (stopping_) return;
  if (queue_.size() >= options_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(span);
  if (queue_.size() >= options_.max_export_batch_size) wake_.notify_one();
}

bool BatchSpanProcessor::force_flush() {
  std::unique_lock lock(mutex_);
  if (stopping_) return all_ok_;
  // Each flush takes a number and waits until the worker reports that number or a higher one.
  // `stopping_` also releases the wait, because the worker may exit without reporting the latest
  // ticket.
  const auto ticket = ++flush_requested_;
  all_ok_ = true;
  wake_.notify_one();
  flushed_cv_.wait(lock, [&] { return flush_done_ >= ticket || stopping_; });
  return all_ok_;
}

void BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
  }
  // Wakes the worker at once instead of leaving it to sleep out `schedule_delay`. The exporter is
  // shut down only after the join, when the worker can no longer call it.
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  flushed_cv_.notify_all();
  if (exporter_) {
    try {
      exporter_->shutdown();
    } catch (...) {
    }
  }
}

std::size_t BatchSpanProcessor::dropped_spans() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Call without holding `mutex_`, which is taken here to record a failure. The batch is cleared
// whatever the result, so failed spans are not retried.
void BatchSpanProcessor::export_batch(std::vector<SpanData>& batch) {
  if (batch.empty() || !exporter_) return;
  bool ok = false;
  try {
    ok = exporter_->export_spans(batch) == ExportResult::SUCCESS;
  } catch (...) {
  }
  batch.clear();
  if (!ok) {
    std::lock_guard lock(mutex_);
    all_ok_ = false;
  }
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A timeout is handled like a wake-up: whatever is queued goes out, and an empty batch is a
    // no-op.
    wake_.wait_for(lock, options_.schedule_delay, [&] {
      return stopping_ || flush_requested_ > flush_done_ ||
             queue_.size() >= options_.max_export_batch_size;
    });
    // A flush or the stop drains the whole queue; otherwise one timer tick or full batch.
    const bool drain = stopping_ || flush_requested_ > flush_done_;
    // Read under the same lock as the queue, so spans queued before that request are covered by
    // this drain. A flush requested during an export gets a higher number and triggers another
    // pass.
    const auto ticket = flush_requested_;
    // With 1200 spans queued and a batch size of 512, a drain exports 512, 512 and 176. Without a
    // drain each pass exports one batch: the 688 left still exceed 512, so the next wait returns
    // at once, and the last 176 wait for the timer.
    do {
      std::vector<SpanData> batch;
      while (!queue_.empty() && batch.size() < options_.max_export_batch_size) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The lock is dropped during the export so that threads ending spans can keep queueing.
      lock.unlock();
      export_batch(batch);
      lock.lock();
    } while (drain && !queue_.empty());
    if (drain) {
      flush_done_ = ticket;
      flushed_cv_.notify_all();
    }
    if (stopping_ && queue_.empty()) return;
  }
}

}  // namespace qorv_support::trace
