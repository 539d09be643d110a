// The package tracer and the span attribute keys every model-call span shares.
//
//   auto span = qorv_inference::observability::get_tracer().start_span(
//       "chat " + model_name, {.kind = qorv_support::trace::SpanKind::CLIENT, .parent = parent});
//   span->set_attribute(qorv_inference::observability::SpanAttribute::REQUEST_MODEL, model_name);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_support/trace/tracer.hpp"

namespace qorv_inference::observability {

// Instrumentation name of the package tracer, also the distribution's name.
inline constexpr std::string_view TRACER_NAME = "qorv-inference";

// Attribute keys as recorded on spans. Code reads them by constant, never as literals.
struct SpanAttribute {
  SpanAttribute() = delete;

  static constexpr std::string_view COMPONENT_NAME = "qorv.component.name";
  static constexpr std::string_view ERROR_TYPE = "error.type";
  static constexpr std::string_view INPUT_MESSAGES = "gen_ai.input.messages";
  static constexpr std::string_view OPERATION_NAME = "gen_ai.operation.name";
  static constexpr std::string_view OUTPUT_MESSAGES = "gen_ai.output.messages";
  static constexpr std::string_view PROVIDER_NAME = "gen_ai.provider.name";
  static constexpr std::string_view REQUEST_MODEL = "gen_ai.request.model";
  static constexpr std::string_view REQUEST_STREAM = "gen_ai.request.stream";
  static constexpr std::string_view RESPONSE_IS_BYOK = "qorv.response.is_byok";
  static constexpr std::string_view RESPONSE_PROVIDER_NAME = "qorv.response.provider.name";
  static constexpr std::string_view RESPONSE_TIME_TO_FIRST_CHUNK =
      "gen_ai.response.time_to_first_chunk";
  static constexpr std::string_view SYSTEM_INSTRUCTIONS = "gen_ai.system_instructions";
  static constexpr std::string_view TOOL_DEFINITIONS = "gen_ai.tool.definitions";
  static constexpr std::string_view USAGE_CACHE_READ_INPUT_TOKENS =
      "gen_ai.usage.cache_read.input_tokens";
  static constexpr std::string_view USAGE_CACHE_WRITE_INPUT_TOKENS =
      "gen_ai.usage.cache_write.input_tokens";
  static constexpr std::string_view USAGE_INPUT_TOKENS = "gen_ai.usage.input_tokens";
  static constexpr std::string_view USAGE_OUTPUT_TOKENS = "gen_ai.usage.output_tokens";
  static constexpr std::string_view USAGE_REASONING_OUTPUT_TOKENS =
      "gen_ai.usage.reasoning.output_tokens";
  // Also the LMOutput metadata keys that mark its token usage as untrustworthy
  // (schema::USAGE_STATUS_KEY, USAGE_INVALID_REASON_KEY: a static_assert keeps them equal).
  static constexpr std::string_view USAGE_STATUS = "qorv.usage.status";
  static constexpr std::string_view USAGE_INVALID_REASON = "qorv.usage.invalid_reason";
};

// The package tracer: asked once of the process-wide tracer provider, then the same
// object for the life of the process. Safe from any thread; lock-free once created.
qorv_support::trace::Tracer& get_tracer();

// A mapping of scalar values (strings, booleans, numbers) as span attributes, in order;
// other values are left out.
qorv_support::trace::Attributes to_span_attributes(const qorv_core::Json& mapping);

// What the tracing API does with an exception leaving a span's scope: "error.type", an
// "exception" event and the error status. The span is not ended.
void record_span_failure(qorv_support::trace::Span& span, const std::exception_ptr& error);

namespace detail {

// The version of the installed distribution; none when it is not installed. May throw.
using VersionLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> installed_version();

// The once-only creation behind get_tracer, with its version lookup injectable.
class PackageTracer {
 public:
  explicit PackageTracer(VersionLookup lookup);
  PackageTracer(const PackageTracer&) = delete;
  PackageTracer& operator=(const PackageTracer&) = delete;

  // A failing lookup or provider reaches the caller; the next call tries again.
  qorv_support::trace::Tracer& get();

 private:
  VersionLookup lookup_;
  std::mutex mutex_;  // serialises creation only
  std::shared_ptr<qorv_support::trace::Tracer> owner_;
  std::atomic<qorv_support::trace::Tracer*> tracer_{nullptr};
};

}  // namespace detail

}  // namespace qorv_inference::observability
