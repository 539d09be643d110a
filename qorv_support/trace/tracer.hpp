// Tracers and the process-wide tracer provider.
//
//   namespace trace = qorv_support::trace;
//   std::shared_ptr<trace::Tracer> tracer = trace::get_tracer("my-lib", "1.2.0");
//   std::shared_ptr<trace::Span> parent = tracer->start_span("outer");
//   trace::SpanOptions options{.kind = trace::SpanKind::CLIENT, .parent = parent->context()};
//   std::shared_ptr<trace::Span> child = tracer->start_span("inner", std::move(options));
//
// Until an application installs a provider (set_tracer_provider), tracers hand out
// non-recording spans. A tracer obtained before that follows the provider installed later.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_support/trace/span.hpp"

namespace qorv_support::trace {

struct SpanOptions {
  SpanKind kind = SpanKind::INTERNAL;
  // The parent, passed explicitly. None or an invalid context starts a new trace.
  std::optional<SpanContext> parent{};
  Attributes attributes{};
  std::optional<TimePoint> start_time{};
};

class Tracer {
 public:
  explicit Tracer(InstrumentationScope scope) : scope_(std::move(scope)) {}
  virtual ~Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Starts a span; it records until end() or until the last reference goes.
  virtual std::shared_ptr<Span> start_span(std::string name, SpanOptions options = {}) = 0;
  // False while every span it starts would record nothing (no provider installed yet), so a
  // caller may skip building attributes that such a span drops.
  virtual bool records() const { return true; }
  const InstrumentationScope& instrumentation_scope() const { return scope_; }

 private:
  InstrumentationScope scope_;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> get_tracer(std::string_view name,
                                             std::string_view version = {}) = 0;
};

// Installs the process-wide provider; nullptr restores the no-op default. Tracers already
// taken from an earlier installed provider stay with it.
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
// The installed provider, or the default one whose tracers follow a later installation.
std::shared_ptr<TracerProvider> get_tracer_provider();
// get_tracer_provider()->get_tracer(name, version).
std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version = {});

// A span that records nothing and carries the given context (its parent's, or none).
std::shared_ptr<Span> make_non_recording_span(SpanContext context = {});

}  // namespace qorv_support::trace
