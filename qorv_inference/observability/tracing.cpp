/*
 * Creates the package tracer once and hands the same object to later callers, and turns JSON
 * values and exceptions into what a span can store. get_tracer goes through a single
 * PackageTracer, whose atomic pointer serves the fast path and whose mutex guards creation. The
 * two span helpers keep no state between calls.
 */
#include "qorv_inference/observability/tracing.hpp"

#include <cstdint>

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
  // Another thread may have finished creation while this one waited, so look again; relaxed is
  // enough because the mutex already orders the two.
  if (auto* tracer = tracer_.load(std::memory_order_relaxed)) return *tracer;
  auto version = lookup_().value_or("0.0.0");
  auto tracer = qorv_support::trace::get_tracer_provider()->get_tracer(TRACER_NAME, version);
  if (!tracer) throw qorv_core::RuntimeError("The tracer provider returned no tracer.");
  owner_ = std::move(tracer);
  // Published last: the release store pairs with the acquire load above, so a thread that sees the
  // pointer also sees the finished tracer. A throw before this point leaves it null.
  tracer_.store(owner_.get(), std::memory_order_release);
  return *owner_;
}

}  // namespace detail

qorv_support::trace::Tracer& get_tracer() {
  static detail::PackageTracer package_tracer(detail::installed_version);
  return package_tracer.get();
}

qorv_support::trace::Attributes to_span_attributes(const qorv_core::Json& mapping) {
  qorv_support::trace::Attributes out;
  if (!mapping.is_object()) return out;
  for (const auto& [key, value] : mapping.items()) {
    if (value.is_string()) {
      out.set(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      out.set(key, value.get<bool>());
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
      out.set(key, value.get<std::int64_t>());
    } else if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // The integer attribute is signed: 9223372036854775807 still fits, while 9223372036854775808
      // goes in as a double, which keeps the magnitude but can lose low digits.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.set(key, static_cast<std::int64_t>(u));
      } else {
        out.set(key, static_cast<double>(u));
      }
    } else if (value.is_number_float()) {
      out.set(key, value.get<double>());
    }
  }
  return out;
}

void record_span_failure(qorv_support::trace::Span& span, const std::exception_ptr& error) {
  const std::string type = qorv_core::error_class_name(error);
  const std::string message = qorv_core::error_message(error);
  span.set_attribute(SpanAttribute::ERROR_TYPE, type);
  qorv_support::trace::Attributes attributes;
  attributes.set("exception.type", type);
  attributes.set("exception.message", message);
  span.add_event("exception", std::move(attributes));
  span.set_status(qorv_support::trace::StatusCode::ERROR, type + ": " + message);
}

}  // namespace qorv_inference::observability
