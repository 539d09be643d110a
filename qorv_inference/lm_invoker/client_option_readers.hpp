// The client option readers of the invoker core, under the names the language-model
// invokers use.
//
//   namespace client_option_readers = qorv_inference::lm_invoker::client_option_readers;
//   std::optional<double> seconds = client_option_readers::timeout_option(value);
#pragma once

#include "qorv_inference/invoker_core/client_option_readers.hpp"

namespace qorv_inference::lm_invoker::client_option_readers {

using invoker_core::client_option_readers::client_headers;
using invoker_core::client_option_readers::client_timeout;
using invoker_core::client_option_readers::headers_option;
using invoker_core::client_option_readers::optional_text_option;
using invoker_core::client_option_readers::refuse_http_client_option;
using invoker_core::client_option_readers::retries_option;
using invoker_core::client_option_readers::text_option;
using invoker_core::client_option_readers::timeout_option;

}  // namespace qorv_inference::lm_invoker::client_option_readers
