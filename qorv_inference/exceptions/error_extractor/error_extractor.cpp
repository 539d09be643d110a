/*
 * Turns a raised exception into an invoker error by asking an ordered list of strategies, and
 * builds extractor classes from such lists at run time. A factory call checks its strategy
 * classes, derives a name from the first and returns a class value. Each make() on that value
 * creates new strategies and hands them to a new extractor, whose resolve() then walks them in
 * order.
 */
#include "qorv_inference/exceptions/error_extractor/error_extractor.hpp"

#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"

namespace qorv_inference::exceptions::error_extractor {

BaseErrorExtractor::BaseErrorExtractor(
    std::vector<std::unique_ptr<BaseExtractionStrategy>> provider_strategy)
    : _extractors(std::move(provider_strategy)) {}

std::exception_ptr BaseErrorExtractor::resolve(const std::exception_ptr& error,
                                               const std::string& class_name) const {
  // Checked first, so an error that was already translated keeps its identity and is not wrapped
  // again.
  if (as_invoker_error(error) != nullptr) return error;
  const RawError raw = inspect_error(error);
  // The first strategy to return a result wins, so list order decides between two that both
  // recognise the same failure.
  for (const auto& strategy : _extractors) {
    if (auto built = strategy->parse(raw, class_name)) return built->to_exception_ptr();
  }
  qorv_core::Json debug_info = nullptr;
  add_answer_beginning(raw, debug_info);
  return std::make_exception_ptr(
      InvokerRuntimeError(InvokerErrorArgs{.message = "",
                                           .class_name = class_name,
                                           .debug_info = std::move(debug_info),
                                           .error = error}));
}

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continuing after the inserted text keeps a replacement that contains `from` from being
    // matched again; `from` must not be empty.
    pos += to.size();
  }
  return text;
}

class ProviderExtractor : public BaseErrorExtractor {
 public:
  ProviderExtractor(std::string name, std::vector<std::unique_ptr<BaseExtractionStrategy>> s)
      : BaseErrorExtractor(std::move(s)), name_(std::move(name)) {}
  std::string class_name() const override { return name_; }

 private:
  std::string name_;
};

bool ends_with(const std::string& s, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap for a shorter string.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ExtractorClass make_provider_extractor(const std::vector<StrategyClass>& strategy_classes) {
  if (strategy_classes.empty()) throw qorv_core::ValueError("strategy_classes cannot be empty.");
  for (const auto& cls : strategy_classes) {
    try {
      // A trial construction, so a bad class fails here and not at the first make(). An empty
      // function or a null result joins the TypeError path below; exceptions of other types pass
      // through unchanged.
      if (!cls.make || !cls.make()) throw qorv_core::TypeError("no constructor");
    } catch (const qorv_core::TypeError&) {
      std::throw_with_nested(
          qorv_core::TypeError(cls.name + " must be instantiable with no arguments."));
    }
  }
  const std::string& primary = strategy_classes.front().name;
  if (!ends_with(primary, "ExtractionStrategy")) {
    throw qorv_core::ValueError(
        primary + " must end with 'ExtractionStrategy' for proper naming convention.");
  }
  std::vector<StrategyClass> final_list = strategy_classes;
  bool has_common = false;
  for (const auto& cls : strategy_classes) {
    const auto instance = cls.make();
    // The cast needs a live instance, and it also accepts classes derived from the common
    // strategy, which a name comparison would miss.
    if (dynamic_cast<const extractor_strategy::CommonExtractionStrategy*>(instance.get())) {
      has_common = true;
      break;
    }
  }
  if (!has_common) {
    final_list.push_back(strategy_class<extractor_strategy::CommonExtractionStrategy>());
  }
  // For example, "AnthropicExtractionStrategy" gives "AnthropicErrorExtractor".
  std::string name = replace_all(primary, "ExtractionStrategy", "ErrorExtractor");
  // The list and name are captured by copy, so the class value stays usable after the caller's
  // vector is gone.
  return std::make_shared<const ExtractorClassInfo>(name, [final_list, name] {
    std::vector<std::unique_ptr<BaseExtractionStrategy>> instances;
    instances.reserve(final_list.size());
    for (const auto& cls : final_list) instances.push_back(cls.make());
    return std::make_unique<ProviderExtractor>(name, std::move(instances));
  });
}

}  // namespace qorv_inference::exceptions::error_extractor
