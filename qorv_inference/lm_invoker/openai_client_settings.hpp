// The OpenAI client settings of the invoker core, under the names the language-model
// invokers on the OpenAI client use.
//
//   namespace invoker_core = qorv_inference::invoker_core;
//   invoker_core::OpenAIClientSetup setup = openai_client_setup(options.model_kwargs, key, base_url, 30.0);
#pragma once

#include "qorv_inference/invoker_core/openai_client_settings.hpp"

namespace qorv_inference::lm_invoker {

using invoker_core::is_loopback_url;
using invoker_core::is_plain_http_url;
using invoker_core::openai_client_options;
using invoker_core::openai_client_setup;
using invoker_core::OpenAIClientSettings;
using invoker_core::OpenAIClientSetup;
using invoker_core::warn_if_credential_over_plain_http;

}  // namespace qorv_inference::lm_invoker
