// OperationsInvoker: what the operation namespaces read of the language-model invoker that
// owns them. The base invoker implements it; tests use a small invoker of their own.
//
//   class MyInvoker : public OperationsInvoker { ... };
//   MyInvoker inv;  BatchOperations batch(inv);  co_await batch.invoke(requests);
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::lm_invoker::operations {

// Turns a caught failure into an invoker error (the same one when it already is one).
class ErrorResolver {
 public:
  virtual ~ErrorResolver() = default;
  virtual std::exception_ptr resolve(const std::exception_ptr& error,
                                     const std::string& class_name) const = 0;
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

  // One invocation: up to `max_calls` model calls, streaming through `event_emitter` when
  // given. ValueError "`max_calls` cannot be lower than 1." below 1.
  virtual qorv_core::Task<schema::LMOutput> invoke(
      std::vector<schema::Message> messages, qorv_core::Json hyperparameters,
      std::shared_ptr<const qorv_core::EventEmitter> event_emitter, std::int64_t max_calls,
      qorv_core::Json trace_attributes, qorv_core::Json trace_config) = 0;
};

}  // namespace qorv_inference::lm_invoker::operations
