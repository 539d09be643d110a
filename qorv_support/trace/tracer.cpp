/*
 * Implements the span value types and the process-wide choice of tracer provider. Public attribute
 * setters all funnel into the virtual `do_set_attribute`, so each kind of span decides there what
 * to keep. Until a provider is installed, `get_tracer` hands out proxies whose spans record
 * nothing; a proxy looks for the installed provider on use and, once it finds one, forwards to
 * that provider's tracer from then on. The installed provider is guarded by a mutex, with an
 * atomic flag that lets untraced calls skip it.
 */
#include "qorv_support/trace/tracer.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qorv_support::trace {

// Times before the epoch become 0, since the unsigned result would otherwise wrap to a huge
// number.
std::uint64_t unix_nanos(TimePoint t) {
  auto n = t.time_since_epoch().count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The system clock's own tick differs between platforms, so it is converted to the nanoseconds
// `TimePoint` uses.
TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

std::string_view to_string(SpanKind kind) {
  switch (kind) {
    case SpanKind::INTERNAL:
      return "INTERNAL";
    case SpanKind::SERVER:
      return "SERVER";
    case SpanKind::CLIENT:
      return "CLIENT";
    case SpanKind::PRODUCER:
      return "PRODUCER";
    case SpanKind::CONSUMER:
      return "CONSUMER";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "INTERNAL";
}

std::string_view to_string(StatusCode code) {
  switch (code) {
    case StatusCode::UNSET:
      return "UNSET";
    case StatusCode::OK:
      return "OK";
    case StatusCode::ERROR:
      return "ERROR";
  }
  return "UNSET";
}

// `value` must not be null. Without this overload a string literal would pick the `bool` one,
// because pointer to bool is a built-in conversion and ranks above building a `string_view`.
void Span::set_attribute(std::string_view key, const char* value) {
  do_set_attribute(key, std::string(value));
}
void Span::set_attribute(std::string_view key, std::string_view value) {
  do_set_attribute(key, std::string(value));
}
void Span::set_attribute(std::string_view key, const std::string& value) {
  do_set_attribute(key, value);
}
void Span::set_attribute(std::string_view key, bool value) { do_set_attribute(key, value); }
void Span::set_attribute(std::string_view key, double value) { do_set_attribute(key, value); }
void Span::set_attribute(std::string_view key, float value) {
  do_set_attribute(key, static_cast<double>(value));
}
void Span::set_attribute(std::string_view key, AttributeValue value) {
  do_set_attribute(key, std::move(value));
}
void Span::set_attributes(const Attributes& attributes) {
  for (const auto& [key, value] : attributes) do_set_attribute(key, value);
}
void Span::set_int_attribute(std::string_view key, std::int64_t value) {
  do_set_attribute(key, value);
}

Attributes::Attributes() = default;
Attributes::Attributes(const Attributes& other) = default;
Attributes::Attributes(Attributes&& other) noexcept = default;
Attributes& Attributes::operator=(const Attributes& other) = default;
Attributes& Attributes::operator=(Attributes&& other) noexcept = default;
Attributes::~Attributes() = default;

// Goes through `set`, so empty keys are skipped and a repeated key keeps its first place with its
// last value: {a=1, b=2, a=3} becomes {a=3, b=2}.
Attributes::Attributes(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

void Attributes::set(std::string_view key, AttributeValue value) {
  if (key.empty()) return;
  // A linear search keeps insertion order without a second index; the cost grows with the number
  // of attributes.
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer refers into the vector, so a later `set` may invalidate it.
const AttributeValue* Attributes::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

namespace {

// High half first, and each byte gives two digits: 0x05 becomes "05", so leading zeros stay and
// the length is fixed at 2 * N.
template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

template <std::size_t N>
bool any_nonzero(const std::array<std::uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

bool TraceId::is_valid() const {
  return any_nonzero(bytes);
}
std::string TraceId::to_hex() const {
  return hex_of(bytes);
}
bool SpanId::is_valid() const {
  return any_nonzero(bytes);
}
std::string SpanId::to_hex() const {
  return hex_of(bytes);
}

Resource Resource::create(Attributes attributes) {
  if (!attributes.contains("service.name")) attributes.set("service.name", "unknown_service");
  return Resource{std::move(attributes)};
}

namespace {

// Drops everything except the context, so code that passes this span's context on as a parent
// keeps the trace ids it was given.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext context) : context_(context) {}
  SpanContext context() const override { return context_; }
  bool is_recording() const override { return false; }
  void add_event(std::string, Attributes, std::optional<TimePoint>) override {}
  void set_status(StatusCode, std::string) override {}
  void update_name(std::string) override {}
  void end(std::optional<TimePoint>) override {}

 protected:
  void do_set_attribute(std::string_view, AttributeValue) override {}

 private:
  SpanContext context_;
};

struct Global {
  std::mutex mutex;
  std::shared_ptr<TracerProvider> installed;
  // Whether `installed` holds a provider: an untraced call asks without taking the lock.
  std::atomic<bool> any{false};
};

// A function-local static is built on first use, in a thread-safe way, so it also works when
// called from another file's static initialisers.
Global& global() {
  static Global g;
  return g;
}

// Returns an owning copy, so the provider stays alive for the caller even if another thread
// replaces it right after the lock is released.
std::shared_ptr<TracerProvider> installed_provider() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.installed;
}

// Stands in until a provider is installed, then binds once to that provider's tracer, so
// a library may take its tracer before the application sets tracing up.
class ProxyTracer final : public Tracer {
 public:
  using Tracer::Tracer;

  std::shared_ptr<Span> start_span(std::string name, SpanOptions options) override {
    if (Tracer* real = real_tracer()) return real->start_span(std::move(name), std::move(options));
    // The parent's context is passed through, so an untraced layer does not break the link between
    // its caller and its callees.
    return make_non_recording_span(options.parent.value_or(SpanContext{}));
  }
  bool records() const override {
    const Tracer* real = real_tracer();
    return real && real->records();
  }

 private:
  // Bound once and kept for the proxy's life, so a bound tracer is read without the locks;
  // while none is installed, neither lock is taken either (every untraced call asks).
  Tracer* real_tracer() const {
    // Pairs with the release store below, so a thread that sees the pointer also sees the finished
    // tracer. The raw pointer stays valid because `real_` is never reset once set.
    if (Tracer* bound = bound_.load(std::memory_order_acquire)) return bound;
    if (!global().any.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mutex_);
    // Checked again under the lock, as several threads may have got past the atomic checks
    // together; only the first binds.
    if (!real_) {
      if (auto provider = installed_provider()) {
        const auto& scope = instrumentation_scope();
        real_ = provider->get_tracer(scope.name, scope.version);
        bound_.store(real_.get(), std::memory_order_release);
      }
    }
    return real_.get();
  }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<Tracer> real_;
  mutable std::atomic<Tracer*> bound_{nullptr};
};

// Each call makes a new proxy, with no sharing by name; proxies with equal scopes bind separately.
class ProxyTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) override {
    return std::make_shared<ProxyTracer>(
        InstrumentationScope{std::string(name), std::string(version)});
  }
};

}  // namespace

std::shared_ptr<Span> make_non_recording_span(SpanContext context) {
  return std::make_shared<NonRecordingSpan>(context);
}

// Null uninstalls: later `get_tracer` calls return proxies again, while proxies already bound keep
// their tracer. The flag is stored under the lock so that it changes in step with `installed`.
void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.installed = std::move(provider);
  g.any.store(g.installed != nullptr, std::memory_order_release);
}

std::shared_ptr<TracerProvider> get_tracer_provider() {
  if (auto provider = installed_provider()) return provider;
  static const auto proxy = std::make_shared<ProxyTracerProvider>();
  return proxy;
}

std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) {
  return get_tracer_provider()->get_tracer(name, version);
}

// Compares the entries as a sequence, so the same pairs set in a different order are not equal.
// `Event` comparison inherits this.
bool Attributes::operator==(const Attributes&) const = default;

bool Event::operator==(const Event&) const = default;

}  // namespace qorv_support::trace
