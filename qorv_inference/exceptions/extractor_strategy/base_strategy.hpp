// The staged resolution every extraction strategy runs on a raised provider error:
// provider error code or type, message pattern, HTTP status, exception type name.
//
//   namespace exceptions = qorv_inference::exceptions;
//   namespace strategy = qorv_inference::exceptions::extractor_strategy;
//   class MyExtractionStrategy : public strategy::BaseExtractionStrategy {
//    public:
//     std::string class_name() const override { return "MyExtractionStrategy"; }
//     const strategy::TextErrorTable& exception_mapping() const override;
//   };
//   auto err = MyExtractionStrategy().parse(exceptions::inspect_error(e), "OpenAILMInvoker");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/exceptions/raw_error.hpp"
#include "qorv_inference/utils/retry_after.hpp"

namespace qorv_core {
class PyRegex;
}

namespace qorv_inference::exceptions::extractor_strategy {

QORV_STRING_ENUM(ErrorResolverType, RESPONSE_DETAIL, "response_detail", MESSAGE_PATTERN, "message",
                 STATUS_CODE, "status_code", EXCEPTION_NAME, "exception_name");

// HTTP statuses the standard list lacks.
enum class ExtendedHTTPStatus : int { SERVICE_OVERLOADED = 529 };

// Builds an invoker error from the raising class's name, the raw error and debug info.
using ErrorFactory = std::function<std::shared_ptr<BaseInvokerError>(ErrorFactoryArgs)>;

// The factory of an error class: its constructor, with the class's default message.
template <typename E>
ErrorFactory error_class() {
  // The arguments' type depends on E: resolved here, their moves built Json's in every unit.
  return [](qorv_core::dependent_t<E, ErrorFactoryArgs> a) -> std::shared_ptr<BaseInvokerError> {
    return std::make_shared<E>(
        InvokerErrorArgs{"", std::move(a.class_name), std::move(a.debug_info), std::move(a.error)});
  };
}
// A class-level factory such as no_organization<ProviderAuthError>.
template <typename E, E (*F)(ErrorFactoryArgs)>
ErrorFactory error_factory() {
  return [](ErrorFactoryArgs a) -> std::shared_ptr<BaseInvokerError> {
    return std::make_shared<E>(F(std::move(a)));
  };
}

// Ordered tables from a key to an error factory (lookup by exact key).
using TextErrorTable = std::vector<std::pair<std::string, ErrorFactory>>;
using StatusErrorTable = std::vector<std::pair<int, ErrorFactory>>;

// Message patterns in match order, each compiled once (case-insensitive, start-anchored,
// "." not matching a line break, under a match limit).
class PatternTable {
 public:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const qorv_core::PyRegex> regex;  // null when the pattern does not compile
    ErrorFactory factory;
  };
  PatternTable() = default;
  explicit PatternTable(const TextErrorTable& rows);
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  const ErrorFactory* find(const std::string& pattern) const;
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// A new table: `base` with the rows of `over` laid on it (same key replaced in place, new
// keys appended).
template <typename K>
std::vector<std::pair<K, ErrorFactory>> overlay(
    std::vector<std::pair<K, ErrorFactory>> base,
    const std::vector<std::pair<K, ErrorFactory>>& over) {
  for (const auto& [key, factory] : over) {
    bool replaced = false;
    for (auto& row : base) {
      if (row.first == key) {
        row.second = factory;
        replaced = true;
        break;
      }
    }
    if (!replaced) base.emplace_back(key, factory);
  }
  return base;
}

// The default status table, ten rows in order.
const StatusErrorTable& HTTP_STATUS_TO_EXCEPTION_MAP();
// Statuses whose retry-after headers are recorded.
extern const std::set<int> RETRY_AFTER_STATUS_CODES;

// A present value (nlohmann's own conversions make the plain one ambiguous). Out of line:
// inline, it built the optional's Json constructor in every including unit.
std::optional<qorv_core::Json> some(qorv_core::Json value);

// Python truthiness of a JSON value.
using qorv_core::json_truthy;
// The whole-number value of a JSON number (429 and 429.0), none for anything else.
std::optional<std::int64_t> json_int_key(const qorv_core::Json& value);

// One stage: its type, the extractor of its value and the lookup of that value.
struct ResolutionStage {
  ErrorResolverType type;
  std::function<std::optional<qorv_core::Json>(const RawError&)> extractor;
  std::function<const ErrorFactory*(const qorv_core::Json&)> lookup;
};

class BaseExtractionStrategy {
 public:
  virtual ~BaseExtractionStrategy() = default;
  virtual std::string class_name() const = 0;

  // The invoker error for `error`, or null when no stage (and no default factory) knows it.
  std::shared_ptr<BaseInvokerError> parse(const RawError& error,
                                          const std::string& class_name) const;
  std::shared_ptr<BaseInvokerError> parse(const std::exception_ptr& error,
                                          const std::string& class_name) const;

  // Class-level tables.
  virtual const TextErrorTable& response_detail_mapping() const;
  virtual const PatternTable& message_pattern_mapping() const;
  virtual const StatusErrorTable& status_code_mapping() const;
  virtual const TextErrorTable& exception_mapping() const;
  virtual const ErrorFactory* default_error_factory() const { return nullptr; }

  virtual std::shared_ptr<BaseInvokerError> _run_resolution_stages(
      const RawError& error, const std::string& class_name) const;
  virtual std::vector<ResolutionStage> _get_resolution_stages() const;
  virtual std::optional<qorv_core::Json> _match_message_pattern(const RawError& error) const;
  virtual std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const;
  virtual std::string _extract_message(const RawError& error) const;
  virtual std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const;
  virtual utils::HeaderPairs _extract_headers(const RawError& error) const;
  virtual std::string _extract_exception_name(const RawError& error) const;
  virtual std::shared_ptr<BaseInvokerError> _map_error(
      const RawError& error, const std::string& class_name, ErrorResolverType resolver_type,
      const std::function<const ErrorFactory*(const qorv_core::Json&)>& lookup,
      const qorv_core::Json& extra) const;
  virtual std::shared_ptr<BaseInvokerError> _build_error(const ErrorFactory& factory,
                                                         const RawError& error,
                                                         const std::string& class_name,
                                                         qorv_core::Json debug_info) const;
  virtual void _apply_retry_after(BaseInvokerError& built, const RawError& error) const;

 protected:
  // Lookups of the three kinds of table.
  static const ErrorFactory* find_text(const TextErrorTable& table, const qorv_core::Json& key);
  static const ErrorFactory* find_status(const StatusErrorTable& table, const qorv_core::Json& key);
};

// Readers shared by several strategies.
namespace detail {
// The response headers as header pairs; empty when absent or empty.
utils::HeaderPairs response_headers(const RawError& error);
}  // namespace detail

}  // namespace qorv_inference::exceptions::extractor_strategy
