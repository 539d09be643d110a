#include "qorv_inference/invoker_core/client_option_readers.hpp"

#include <cmath>
#include <cstdint>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_inference::invoker_core::client_option_readers {

using qorv_core::Json;

std::string text_option(const std::string& name, const Json& value) {
  if (!value.is_string()) {
    throw qorv_core::TypeError("`model_kwargs` option " + qorv_core::py_repr(name) +
                               " must be a text.");
  }
  return value.get<std::string>();
}

std::optional<std::string> optional_text_option(const std::string& name, const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_option(name, value);
}

std::optional<double> timeout_option(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!qorv_clients::is_positive_seconds(value)) {
    throw qorv_core::TypeError(
        "`model_kwargs` option 'timeout' must be a positive number of "
        "seconds or null.");
  }
  return value.get<double>();
}

int retries_option(const Json& value) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > 100) {
    throw qorv_core::TypeError(
        "`model_kwargs` option 'max_retries' must be a whole number "
        "from 0 to 100.");
  }
  return value.get<int>();
}

Json headers_option(const Json& value) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) {
    throw qorv_core::TypeError("`model_kwargs` option 'default_headers' must be a mapping.");
  }
  for (const auto& [header, text] : value.items()) {
    if (!text.is_string()) {
      throw qorv_core::TypeError("Header " + qorv_core::py_repr(header) +
                                 " in `default_headers` must be a text.");
    }
  }
  return value;
}

Json client_kwargs_of(std::optional<Json> model_kwargs, std::optional<double> timeout) {
  Json kwargs = Json::object();
  if (model_kwargs && model_kwargs->is_object()) {
    kwargs = std::move(*model_kwargs);
  } else if (model_kwargs && !model_kwargs->is_null()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping, not " +
                               qorv_core::json_type_name(*model_kwargs));
  }
  kwargs["timeout"] = timeout ? Json(*timeout) : Json(nullptr);
  return kwargs;
}

void refuse_http_client_option() {
  throw qorv_core::ValueError(
      "`http_client` cannot be given in `model_kwargs`; pass the transport as "
      "`ClientConfig.http_client` with the persistent lifecycle, which leaves its "
      "lifetime to the caller.");
}

std::optional<std::chrono::milliseconds> client_timeout(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return qorv_core::timeout_in<std::chrono::milliseconds>(*seconds);
}

qorv_support::http::Headers client_headers(const Json& headers) {
  qorv_support::http::Headers out;
  for (const auto& [name, value] : headers.items()) out.set(name, value.get<std::string>());
  return out;
}

}  // namespace qorv_inference::invoker_core::client_option_readers
