#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_inference::lm_invoker {

namespace snowflake {

std::optional<std::string> model_path(std::string_view base_url) {
  return std::string(base_url);
}

}  // namespace snowflake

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

const ChatCompletionsTraits& SnowflakeLMInvoker::traits() {
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::SNOWFLAKE,
      .api_key_env = "SNOWFLAKE_PAT",
      .attachments = {qorv_inference::schema::AttachmentType::IMAGE},
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE},
      .model_path = &snowflake::model_path,
      .check_base_url = &validate_snowflake_base_url,
  };
  return traits;
}

namespace snowflake {

// The service speaks the Chat Completions wire format through the same client, so its
// failures read as that family's: a connection reset or a connect without a free descriptor
// is the connection error, not a runtime error. The family's reading goes before the
// provider's own (which then leaves the translated error alone).
SnowflakeLMInvokerOptions& with_family_errors(SnowflakeLMInvokerOptions& options) {
  options.retry_config = exceptions::with_error_translator(
      exceptions::build_retry_config(options.retry_config),
      qorv_inference::schema::ModelProvider::OPENAI_CHAT_COMPLETIONS, "SnowflakeLMInvoker");
  return options;
}

}  // namespace snowflake

// The token first, then the URL: neither error message shows the URL itself.
SnowflakeLMInvoker::SnowflakeLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(
          traits(), chat_completions_family_options(options.model_name,
                                                    snowflake::with_family_errors(options))) {
  _finish_family_construction();
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> SnowflakeLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
