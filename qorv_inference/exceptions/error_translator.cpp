#include "qorv_inference/exceptions/error_translator.hpp"

#include "qorv_core/async_sync.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"

namespace qorv_inference::exceptions {

InvokerErrorTranslator::InvokerErrorTranslator(schema::ModelProvider provider,
                                               std::string class_name)
    : _extractor(error_extractor::get_error_extractor(provider)->make()),
      _class_name(std::move(class_name)) {}

std::exception_ptr InvokerErrorTranslator::operator()(const std::exception_ptr& error) const {
  if (!error || as_invoker_error(error) != nullptr) return error;
  // A cancelled call is never a model error: it reaches the caller as CancelledError. A
  // time-out of the core library (the retry's own deadline) is no provider failure either; a
  // transport time-out is a provider error and goes through the tables.
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::CancelledError&) {
    return error;
  } catch (const qorv_core::TimeoutError&) {
    return error;
  } catch (...) {
  }
  if (qorv_core::is_cancellation(error)) {  // Asio's form of it
    try {
      qorv_core::rethrow_as_cancelled(error);
    } catch (...) {
      return std::current_exception();
    }
  }
  return _extractor->resolve(error, _class_name);
}

qorv_core::RetryConfig build_retry_config(
    const std::optional<std::variant<qorv_core::RetryConfig, qorv_core::Json>>& value) {
  if (!value) return qorv_core::RetryConfig::from_timeout(constants::INVOKER_DEFAULT_TIMEOUT);
  if (const auto* record = std::get_if<qorv_core::RetryConfig>(&*value)) return *record;
  const qorv_core::Json& mapping = std::get<qorv_core::Json>(*value);
  if (mapping.is_null()) {
    return qorv_core::RetryConfig::from_timeout(constants::INVOKER_DEFAULT_TIMEOUT);
  }
  return qorv_core::RetryConfig::from_json(mapping);
}

qorv_core::RetryConfig with_error_translator(const qorv_core::RetryConfig& config,
                                             schema::ModelProvider provider,
                                             std::string class_name) {
  std::vector<qorv_core::ErrorTranslator> translators = config.error_translators;
  translators.emplace_back(InvokerErrorTranslator(provider, std::move(class_name)));
  return config.model_copy({.error_translators = std::move(translators)});
}

}  // namespace qorv_inference::exceptions
