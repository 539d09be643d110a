#include "qorv_inference/observability/tracing.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/version.hpp"

namespace qorv_inference::observability {

namespace detail {

std::optional<std::string> installed_version() {
  return std::string(VERSION);
}

PackageTracer::PackageTracer(VersionLookup lookup) : lookup_(std::move(lookup)) {}

qorv_support::trace::Tracer& PackageTracer::get() {
  if (auto* tracer = tracer_.load(std::memory_order_acquire)) return *tracer;
  std::lock_guard lock(mutex_);
  if (auto* tracer = tracer_.load(std::memory_order_relaxed)) return *tracer;
  auto version = lookup_().value_or("0.0.0");
  auto tracer = qorv_support::trace::get_tracer_provider()->get_tracer(TRACER_NAME, version);
  if (!tracer) throw qorv_core::RuntimeError("The tracer provider returned no tracer.");
  owner_ = std::move(tracer);
  tracer_.store(owner_.get(), std::memory_order_release);
  return *owner_;
}

}  // namespace detail

qorv_support::trace::Tracer& get_tracer() {
  static detail::PackageTracer package_tracer(detail::installed_version);
  return package_tracer.get();
}

}  // namespace qorv_inference::observability
