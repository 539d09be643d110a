/*
 * Reads status codes out of loosely typed provider values, builds the error for a failure reported
 * inside a response, and checks endpoint URLs. The error builder relies on
 * coerce_openai_status_code for both of its candidate values. get_openai_model_id_path runs the
 * user-information check before it looks at anything else, so a refused URL is never handed back
 * as a path.
 */
#include "qorv_inference/utils/openai.hpp"

#include <limits>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/constants.hpp"

namespace qorv_inference::utils {

using qorv_core::Json;

std::optional<std::int64_t> coerce_openai_status_code(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  // Tested before the general integer case, which also accepts unsigned values; one above the
  // int64 range gives none instead of wrapping to a negative.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::int64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With 922337203685477580 read so far, a next digit 7
    // lands exactly on the int64 maximum and passes, while 8 gives none.
    if (out > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

EmbeddedProviderError build_openai_embedded_error(const Json& message, Json code,
                                                  const Json& status_code, Json body) {
  std::string text = "The model provider reported an error in the response.";
  if (message.is_string() && !message.get_ref<const std::string&>().empty()) {
    text = message.get<std::string>();
  }
  std::optional<std::int64_t> status = coerce_openai_status_code(status_code);
  // A status that is absent, unreadable or 0 yields to the code: a null status with code "429"
  // gives 429, and a status of 0 with a code of words gives none. This must come before `code` is
  // moved into the error.
  if (!status || *status == 0) status = coerce_openai_status_code(code);
  return EmbeddedProviderError(std::move(text), std::move(code), status, std::move(body));
}

void refuse_url_userinfo(std::string_view url, std::string_view parameter) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return;
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.find('@') == std::string_view::npos) return;
  throw qorv_core::ValueError("The `" + std::string(parameter) +
                              "` must not carry user information (\"user:password@\"); it is "
                              "never sent. Pass the key as `api_key`.");
}

std::optional<std::string> get_openai_model_id_path(std::string_view base_url) {
  refuse_url_userinfo(base_url);
  // Slashes are trimmed for the comparison only, so the default URL matches with or without them;
  // any other URL is returned as it was given, trailing slashes included.
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == constants::OPENAI_DEFAULT_URL) return std::nullopt;
  return std::string(base_url);
}

EmbeddedProviderError::EmbeddedProviderError(std::string message, qorv_core::Json code,
                                             std::optional<std::int64_t> status_code,
                                             qorv_core::Json body)
    : Exception(std::move(message)),
      code_(std::move(code)),
      status_code_(status_code),
      body_(std::move(body)) {}

}  // namespace qorv_inference::utils
