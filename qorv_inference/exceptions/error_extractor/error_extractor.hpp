// Error extractors: an ordered list of extraction strategies asked in turn, with a runtime
// error as the last resort; and the factory that makes one provider's extractor class.
//
//   #include "qorv_inference/exceptions/extractor_strategy/anthropic_strategy.hpp"
//   namespace ee = qorv_inference::exceptions::error_extractor;
//   using qorv_inference::exceptions::extractor_strategy::AnthropicExtractionStrategy;
//   ee::ExtractorClass cls =
//       ee::make_provider_extractor({ee::strategy_class<AnthropicExtractionStrategy>()});
//   auto extractor = cls->make();  // AnthropicExtractionStrategy, then the common one
//   std::exception_ptr raised = std::make_exception_ptr(std::runtime_error("boom"));
//   std::exception_ptr e = extractor->resolve(raised, "AnthropicLMInvoker");
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::error_extractor {

using extractor_strategy::BaseExtractionStrategy;

// A strategy class passed as a value: its name and its no-argument constructor.
struct StrategyClass {
  std::string name;
  std::function<std::unique_ptr<BaseExtractionStrategy>()> make;
};

template <typename S>
StrategyClass strategy_class() {
  return StrategyClass{S().class_name(), [] { return std::make_unique<S>(); }};
}

class BaseErrorExtractor {
 public:
  explicit BaseErrorExtractor(
      std::vector<std::unique_ptr<BaseExtractionStrategy>> provider_strategy);
  virtual ~BaseErrorExtractor() = default;
  BaseErrorExtractor(const BaseErrorExtractor&) = delete;
  BaseErrorExtractor& operator=(const BaseErrorExtractor&) = delete;

  // The invoker error for `error`: the same object when it already is one, else the error
  // of the first strategy that knows it, else an InvokerRuntimeError. Never null.
  std::exception_ptr resolve(const std::exception_ptr& error, const std::string& class_name) const;
  // The strategies, in the order they are asked.
  const std::vector<std::unique_ptr<BaseExtractionStrategy>>& strategies() const noexcept {
    return _extractors;
  }
  // The extractor's class name ("AnthropicErrorExtractor").
  virtual std::string class_name() const { return "BaseErrorExtractor"; }

 private:
  std::vector<std::unique_ptr<BaseExtractionStrategy>> _extractors;
};

// An extractor class passed as a value; classes compare by identity.
class ExtractorClassInfo {
 public:
  ExtractorClassInfo(std::string name, std::function<std::unique_ptr<BaseErrorExtractor>()> make)
      : name_(std::move(name)), make_(std::move(make)) {}
  const std::string& name() const noexcept { return name_; }
  // A new extractor with fresh strategy instances.
  std::unique_ptr<BaseErrorExtractor> make() const { return make_(); }

 private:
  std::string name_;
  std::function<std::unique_ptr<BaseErrorExtractor>()> make_;
};
using ExtractorClass = std::shared_ptr<const ExtractorClassInfo>;

// The extractor class of one provider's strategies, primary first, with the common strategy
// appended unless one of them already is one. ValueError for an empty list or a primary
// whose name does not end with "ExtractionStrategy"; TypeError for a class that cannot be
// constructed without arguments.
ExtractorClass make_provider_extractor(const std::vector<StrategyClass>& strategy_classes);

}  // namespace qorv_inference::exceptions::error_extractor
