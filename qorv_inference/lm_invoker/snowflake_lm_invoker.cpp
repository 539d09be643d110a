#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_inference::lm_invoker {

namespace {

ChatCompletionsSharedAttributes shared(SnowflakeLMInvokerOptions& o) {
  ChatCompletionsSharedAttributes a;
  a.model_id.provider = qorv_inference::schema::ModelProvider::SNOWFLAKE;
  a.model_id.name = o.model_name;
  a.model_id.path = o.base_url;
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.thinking = false;
  a.client_config = std::move(o.client_config);
  a.content_policy = std::move(o.content_policy);
  return a;
}

// The token first, then the URL: neither error message shows the URL itself.
SnowflakeLMInvokerOptions& checked(SnowflakeLMInvokerOptions& o) {
  o.api_key = resolve_api_key(o.api_key, "SNOWFLAKE_PAT");
  validate_snowflake_base_url(o.base_url);
  return o;
}

}  // namespace

void validate_snowflake_base_url(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = base_url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
      throw qorv_core::ValueError(
          "The Snowflake `base_url` must not carry user information; pass the token as "
          "`api_key` or SNOWFLAKE_PAT.");
    }
  }
  qorv_support::net::Endpoint endpoint;
  try {
    endpoint = qorv_support::net::parse_endpoint(base_url);
  } catch (const qorv_support::net::UrlError&) {
    throw qorv_core::ValueError("The Snowflake `base_url` is not a valid http(s) URL.");
  }
  if (endpoint.scheme == "https") return;
  if (endpoint.scheme == "http" && is_loopback_url(base_url)) return;
  throw qorv_core::ValueError(
      "The Snowflake `base_url` must use https (http only for a server on "
      "this machine), got scheme '" +
      endpoint.scheme + "'.");
}

SnowflakeLMInvoker::SnowflakeLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(SharedTag{}, shared(checked(options))) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  _supported_url_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();
  _set_client(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  _register_client();
}

}  // namespace qorv_inference::lm_invoker
