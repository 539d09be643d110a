/*
 * Turns a raw provider error into an invoker error by trying stages in a fixed order, the first
 * one whose value maps to a factory deciding the class. Each stage pairs an extractor, which reads
 * a value from the raw error, with a lookup in a table; subclasses change the outcome by
 * overriding those hooks. The chosen factory builds the error, and a retryable one then gets its
 * wait from the response headers. If no stage matches, the default factory is used, and without
 * one the result is null.
 */
#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

#include <cmath>
#include <limits>

#include "qorv_core/py_regex.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const std::set<int> RETRY_AFTER_STATUS_CODES = {429, 503};

using qorv_core::Json;

namespace {

// Runs a reader of the raw error; an ordinary failure counts as no value. Cancellation is
// not an ordinary failure and passes on.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const qorv_core::CancelledError&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Keeps the rows in order, since the first match wins. A pattern that does not compile stays as an
// entry with a null regex, which ends the search in _match_message_pattern when it is reached.
PatternTable::PatternTable(const TextErrorTable& rows) {
  for (const auto& [pattern, factory] : rows) {
    std::shared_ptr<const qorv_core::PyRegex> regex;
    try {
      // Python's re.IGNORECASE, as the stage applies it to every pattern.
      regex = std::make_shared<const qorv_core::PyRegex>("(?i)" + pattern);
    } catch (const std::exception&) {
      regex = nullptr;
    }
    entries_.push_back(Entry{pattern, std::move(regex), factory});
  }
}

const ErrorFactory* PatternTable::find(const std::string& pattern) const {
  for (const auto& e : entries_) {
    if (e.pattern == pattern) return &e.factory;
  }
  return nullptr;
}

std::optional<qorv_core::Json> some(qorv_core::Json value) {
  // std::in_place builds the Json directly inside the optional, so none of optional's converting
  // constructors takes part.
  return std::optional<qorv_core::Json>(std::in_place, std::move(value));
}

const StatusErrorTable& HTTP_STATUS_TO_EXCEPTION_MAP() {
  static const StatusErrorTable table = {
      {404, error_class<ModelNotFoundError>()},
      {400, error_class<ProviderInvalidArgsError>()},
      {401, error_class<ProviderAuthError>()},
      {402, error_class<ProviderAuthError>()},
      {403, error_class<ProviderAuthError>()},
      {429, error_class<ProviderRateLimitError>()},
      {500, error_class<ProviderInternalError>()},
      {503, error_class<ProviderOverloadedError>()},
      {422, error_class<ProviderInvalidArgsError>()},
      {static_cast<int>(ExtendedHTTPStatus::SERVICE_OVERLOADED),
       error_class<ProviderOverloadedError>()},
  };
  return table;
}

// Gives a whole number or nothing: 429 and 429.0 both give 429, while 429.5, the string "429",
// true and null give no key.
std::optional<std::int64_t> json_int_key(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // A value above the int64 maximum would turn negative in the cast, so it gives no key.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Infinity and NaN are ruled out first. The 9e18 bound lies below 2^63, about 9.22e18, which
    // keeps the cast in range.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// Exact, case-sensitive search; a key that is not a string matches nothing. The result points into
// the table, so the table must outlive its use.
const ErrorFactory* BaseExtractionStrategy::find_text(const TextErrorTable& table,
                                                      const Json& key) {
  if (!key.is_string()) return nullptr;
  const auto& k = key.get_ref<const std::string&>();
  for (const auto& row : table) {
    if (row.first == k) return &row.second;
  }
  return nullptr;
}

const ErrorFactory* BaseExtractionStrategy::find_status(const StatusErrorTable& table,
                                                        const Json& key) {
  const auto k = json_int_key(key);
  if (!k) return nullptr;
  for (const auto& row : table) {
    if (row.first == *k) return &row.second;
  }
  return nullptr;
}

const TextErrorTable& BaseExtractionStrategy::response_detail_mapping() const {
  static const TextErrorTable empty;
  return empty;
}
const PatternTable& BaseExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable empty;
  return empty;
}
const StatusErrorTable& BaseExtractionStrategy::status_code_mapping() const {
  static const StatusErrorTable table = HTTP_STATUS_TO_EXCEPTION_MAP();
  return table;
}
const TextErrorTable& BaseExtractionStrategy::exception_mapping() const {
  static const TextErrorTable empty;
  return empty;
}

std::shared_ptr<BaseInvokerError> BaseExtractionStrategy::parse(
    const RawError& error, const std::string& class_name) const {
  return _run_resolution_stages(error, class_name);
}

std::shared_ptr<BaseInvokerError> BaseExtractionStrategy::parse(
    const std::exception_ptr& error, const std::string& class_name) const {
  return parse(inspect_error(error), class_name);
}

// The order of this list is the order of precedence: what the provider says in the body outranks
// the generic status, and the type name comes last. The lambdas hold this, so the list must not
// outlive the strategy.
std::vector<ResolutionStage> BaseExtractionStrategy::_get_resolution_stages() const {
  return {
      {ErrorResolverType::RESPONSE_DETAIL,
       [this](const RawError& e) { return _extract_response_detail(e); },
       [this](const Json& v) { return find_text(response_detail_mapping(), v); }},
      {ErrorResolverType::MESSAGE_PATTERN,
       [this](const RawError& e) { return _match_message_pattern(e); },
       [this](const Json& v) {
         return v.is_string() ? message_pattern_mapping().find(v.get<std::string>()) : nullptr;
       }},
      {ErrorResolverType::STATUS_CODE,
       [this](const RawError& e) { return _extract_status_code(e); },
       [this](const Json& v) { return find_status(status_code_mapping(), v); }},
      {ErrorResolverType::EXCEPTION_NAME,
       [this](const RawError& e) -> std::optional<Json> { return _extract_exception_name(e); },
       [this](const Json& v) { return find_text(exception_mapping(), v); }},
  };
}

std::shared_ptr<BaseInvokerError> BaseExtractionStrategy::_run_resolution_stages(
    const RawError& error, const std::string& class_name) const {
  // A stage that reads a value but finds no factory does not stop the search. An Anthropic body of
  // type "rate_limit_error" has no row, so with no message match a status of 429 decides and gives
  // ProviderRateLimitError.
  for (const auto& stage : _get_resolution_stages()) {
    const std::optional<Json> value = guarded([&] { return stage.extractor(error); });
    if (!value || value->is_null()) continue;
    // A fresh object for each stage, so the debug info names only the stage that decided and the
    // value it read.
    Json extra = Json::object();
    extra[to_string(stage.type)] = *value;
    if (auto built = _map_error(error, class_name, stage.type, stage.lookup, extra)) return built;
  }
  if (const ErrorFactory* factory = default_error_factory()) {
    return _build_error(*factory, error, class_name, Json::object());
  }
  return nullptr;
}

// Returns the text of the pattern, not the matched message, because the stage's lookup finds the
// factory by that text.
std::optional<Json> BaseExtractionStrategy::_match_message_pattern(const RawError& error) const {
  try {
    const std::string message = _extract_message(error);
    for (const auto& entry : message_pattern_mapping().entries()) {
      if (!entry.regex) return std::nullopt;  // a pattern that does not compile ends the stage
      if (entry.regex->match(message)) return Json(entry.pattern);
    }
  } catch (const qorv_core::CancelledError&) {
    throw;
  } catch (const std::exception&) {
    // A failing message hook or a match over its limit: no match, no further patterns.
  }
  return std::nullopt;
}

std::optional<Json> BaseExtractionStrategy::_extract_response_detail(const RawError&) const {
  return std::nullopt;
}

std::string BaseExtractionStrategy::_extract_message(const RawError& error) const {
  return error.message;
}

std::optional<Json> BaseExtractionStrategy::_extract_status_code(const RawError&) const {
  return std::nullopt;
}

utils::HeaderPairs BaseExtractionStrategy::_extract_headers(const RawError&) const {
  return {};
}

std::string BaseExtractionStrategy::_extract_exception_name(const RawError& error) const {
  return error.type_name;
}

std::shared_ptr<BaseInvokerError> BaseExtractionStrategy::_map_error(
    const RawError& error, const std::string& class_name, ErrorResolverType resolver_type,
    const std::function<const ErrorFactory*(const Json&)>& lookup, const Json& extra) const {
  const auto it = extra.find(to_string(resolver_type));
  // A falsy value counts as nothing found, like a missing row or an empty factory below; null
  // sends the caller on to the next stage.
  if (it == extra.end() || !json_truthy(*it)) return nullptr;
  const ErrorFactory* factory = lookup(*it);
  if (factory == nullptr || !*factory) return nullptr;
  return _build_error(*factory, error, class_name, extra);
}

std::shared_ptr<BaseInvokerError> BaseExtractionStrategy::_build_error(
    const ErrorFactory& factory, const RawError& error, const std::string& class_name,
    Json debug_info) const {
  // Has to come before debug_info is moved into the factory's arguments. The raw exception goes
  // along as the new error's cause.
  add_answer_beginning(error, debug_info);
  auto built = factory(ErrorFactoryArgs{class_name, error.error, std::move(debug_info)});
  _apply_retry_after(*built, error);
  return built;
}

// Adds the server's requested wait to an error already marked retryable, for the statuses in
// RETRY_AFTER_STATUS_CODES only. Whatever is missing or fails to parse leaves the error as the
// factory built it; only cancellation passes on.
void BaseExtractionStrategy::_apply_retry_after(BaseInvokerError& built,
                                                const RawError& error) const {
  const auto recovery = built.recovery();
  if (!recovery || !recovery->retryable.value_or(false)) return;
  std::optional<std::int64_t> seconds;
  std::optional<double> exact;
  try {
    const auto status = _extract_status_code(error);
    if (!status) return;
    const auto key = json_int_key(*status);
    // The second comparison catches keys too large for int: 4294967725 is 2^32 + 429 and would
    // narrow to 429, pass the set lookup and be taken for a rate limit.
    if (!key || RETRY_AFTER_STATUS_CODES.count(static_cast<int>(*key)) == 0 ||
        *key != static_cast<int>(*key)) {
      return;
    }
    const utils::HeaderPairs headers = _extract_headers(error);
    seconds = utils::parse_retry_after(headers);
    exact = utils::parse_retry_after_exact(headers);
  } catch (const qorv_core::CancelledError&) {
    throw;
  } catch (const std::exception&) {
    return;
  }
  if (!seconds) return;
  // Changes a copy of the existing recovery, so its other fields stay as they were.
  qorv_core::RecoveryInfo updated = *recovery;
  updated.retry_after_seconds = *seconds;
  built.set_recovery(updated);
  built.set_retry_after_exact(exact);
}

namespace detail {

// Flattens the response's headers into name and value pairs for the retry parsers. An error
// without a response, or a response without headers, gives an empty list.
utils::HeaderPairs response_headers(const RawError& error) {
  utils::HeaderPairs out;
  if (!error.response || !error.response->headers) return out;
  for (const auto& [name, value] : *error.response->headers) out.emplace_back(name, Json(value));
  return out;
}

}  // namespace detail

}  // namespace qorv_inference::exceptions::extractor_strategy
