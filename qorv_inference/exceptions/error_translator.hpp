// The callable every invoker appends to its retry configuration's error translators: any
// raised error becomes an invoker error of its provider's extractor.
//
//   qorv_inference::exceptions::InvokerErrorTranslator translate(
//       qorv_inference::schema::ModelProvider::OPENAI, "OpenAILMInvoker");
//   std::exception_ptr raised = std::make_exception_ptr(std::runtime_error("boom"));
//   std::exception_ptr e = translate(raised);
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/exceptions/error_extractor/error_extractor.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_core {
struct RetryConfig;
}

namespace qorv_inference::exceptions {

class InvokerErrorTranslator {
 public:
  InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name);

  // An invoker error as the same object; cancellation unchanged; anything else resolved
  // by the provider's extractor. Never null for a non-null error.
  std::exception_ptr operator()(const std::exception_ptr& error) const;

  const error_extractor::BaseErrorExtractor& extractor() const noexcept { return *_extractor; }
  const std::string& class_name() const noexcept { return _class_name; }

 private:
  // Shared so the translator can be copied into a list of callables.
  std::shared_ptr<const error_extractor::BaseErrorExtractor> _extractor;
  std::string _class_name;
};

// What an invoker does with its retry configuration at construction: a copy whose error
// translators are the caller's, followed by a new translator for `provider` and the
// invoker's own class name. `config` is left unchanged.
// An invoker's retry configuration from its constructor argument: none (or a null mapping)
// gives no retry and a time-out of INVOKER_DEFAULT_TIMEOUT seconds; a record is taken as it
// is; a mapping is validated (a time-out it leaves out takes the core library's default).
qorv_core::RetryConfig build_retry_config(
    const std::optional<std::variant<qorv_core::RetryConfig, qorv_core::Json>>& value);

qorv_core::RetryConfig with_error_translator(const qorv_core::RetryConfig& config,
                                             schema::ModelProvider provider,
                                             std::string class_name);

}  // namespace qorv_inference::exceptions
