// OperationsInvoker: what the operation namespaces read of the language-model invoker that
// owns them. The base invoker implements it; tests use a small invoker of their own.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace ops = qorv_inference::lm_invoker::operations;
//   ops::OperationsInvoker& inv = openai_invoker;  // the base invoker implements it
//   ops::InvokeOptions options{.hyperparameters = qorv_core::Json{{"temperature", 0}},
//                              .max_calls = 3};
//   std::string prompt = "Hi";
//   qorv_inference::schema::LMOutput out = co_await inv.invoke(prompt, std::move(options));
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/capture.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_support/trace/span.hpp"

// Used by reference only; the providers' files include the extractor's header.
namespace qorv_inference::exceptions::error_extractor {
class BaseErrorExtractor;
}  // namespace qorv_inference::exceptions::error_extractor

namespace qorv_inference::lm_invoker::operations {

// Turns a caught failure into an invoker error (the same one when it already is one): the
// provider's error extractor itself.
using ErrorResolver = exceptions::error_extractor::BaseErrorExtractor;

// The arguments of one invocation after its input; every member has the documented default.
struct InvokeOptions {
  // The call's hyperparameters; none: the invoker's default hyperparameters. An empty
  // mapping is given hyperparameters (the defaults are then not used).
  std::optional<qorv_core::Json> hyperparameters = std::nullopt;
  // Streams every model call's events here, unless the invoker prevents streaming.
  std::shared_ptr<const qorv_core::EventEmitter> event_emitter = nullptr;
  // The most model calls this invocation may make, the first included; above 1 the tool
  // loop runs.
  std::int64_t max_calls = 1;
  // Extra attributes of every span of the invocation (scalars; others are dropped).
  std::optional<qorv_core::Json> trace_attributes = std::nullopt;
  // Content-capture configuration by domain ("lm_trace_content"), for this invocation only.
  std::optional<qorv_core::Json> trace_config = std::nullopt;
  // The caller's enclosing content-capture scope; trace_config is laid over it.
  qorv_core::CaptureContext capture_context{};
  // The caller's span: every model-call span of the invocation becomes its child.
  std::optional<qorv_support::trace::SpanContext> parent_span = std::nullopt;
};

class OperationsInvoker {
 public:
  virtual ~OperationsInvoker() = default;

  // The name of the most derived invoker class ("AnthropicLMInvoker").
  virtual std::string class_name() const = 0;
  // The retry configuration, with the invoker's error translator appended.
  virtual const qorv_core::RetryConfig& retry_config() const = 0;
  virtual const ErrorResolver& _error_extractor() const = 0;
  virtual qorv_core::Logger _logger() const = 0;

  // One invocation: up to `options.max_calls` model calls, streaming through the event
  // emitter when given. ValueError "`max_calls` cannot be lower than 1." below 1.
  virtual qorv_core::Task<qorv_inference::schema::LMOutput> invoke(
      qorv_inference::schema::LMInput messages, InvokeOptions options) = 0;
  // Out of line (base_lm_invoker.cpp): inline, it built the input variant's move constructor
  // in every including unit.
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(
      qorv_inference::schema::LMInput messages);
};

}  // namespace qorv_inference::lm_invoker::operations
