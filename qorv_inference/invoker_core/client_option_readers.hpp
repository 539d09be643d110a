// The readers of the client options an invoker takes in `model_kwargs` (texts, time-out,
// retries, default headers), with the errors that name the option, and the conversions of
// what they read into a provider client's options.
//
//   namespace readers = qorv_inference::invoker_core::client_option_readers;
//   std::optional<double> seconds = readers::timeout_option(model_kwargs["timeout"]);
//   options.timeout = readers::client_timeout(seconds);
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_inference::invoker_core::client_option_readers {

// A text; anything else is qorv_core::TypeError naming `name`.
std::string text_option(const std::string& name, const qorv_core::Json& value);
// text_option, with null read as none.
std::optional<std::string> optional_text_option(const std::string& name,
                                                const qorv_core::Json& value);
// Positive, finite seconds or null (none).
std::optional<double> timeout_option(const qorv_core::Json& value);
// A whole number from 0 to 100.
int retries_option(const qorv_core::Json& value);
// A mapping of header names to texts; null reads as no headers.
qorv_core::Json headers_option(const qorv_core::Json& value);
// The client keyword arguments an invoker keeps from its `model_kwargs`: the mapping as given
// (none or null: empty; anything else is qorv_core::TypeError naming its type), with
// "timeout" set to the retry configuration's seconds (null without one).
qorv_core::Json client_kwargs_of(std::optional<qorv_core::Json> model_kwargs,
                                 std::optional<double> timeout);
// "http_client" in `model_kwargs`: always a ValueError pointing at ClientConfig.http_client.
[[noreturn]] void refuse_http_client_option();

// Seconds as the client's time-out, rounded to the millisecond; none stays unbounded.
std::optional<std::chrono::milliseconds> client_timeout(std::optional<double> seconds);
// What headers_option read, as request headers.
qorv_support::http::Headers client_headers(const qorv_core::Json& headers);

}  // namespace qorv_inference::invoker_core::client_option_readers
