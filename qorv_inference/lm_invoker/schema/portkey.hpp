// Wire vocabulary of the Portkey gateway: the request keys, type tags and authentication names
// its invoker writes and reads, and the headers its gateway reads.
//
//   config[std::string(qorv_inference::lm_invoker::schema::portkey::Key::THINKING)] = {{qorv_inference::lm_invoker::schema::portkey::Key::TYPE, qorv_inference::lm_invoker::schema::portkey::InputType::ENABLED}};
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::portkey {

// Valid keys in Portkey.
struct Key {
  Key() = delete;
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view BUDGET_TOKENS = "budget_tokens";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CONTENT_BLOCKS = "content_blocks";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USAGE = "usage";
};

// Valid input types in Portkey.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view ENABLED = "enabled";
};

// Authentication configuration keys.
struct AuthConfig {
  AuthConfig() = delete;
  static constexpr std::string_view CONFIG = "config";
  static constexpr std::string_view PROVIDER_AUTH = "provider_auth";
  static constexpr std::string_view PROVIDER_CUSTOM_HOST = "provider_custom_host";
};

// The gateway's request headers, spelt as its own client sends them.
struct Header {
  Header() = delete;
  static constexpr std::string_view API_KEY = "x-portkey-api-key";
  static constexpr std::string_view CONFIG = "x-portkey-config";
  static constexpr std::string_view CUSTOM_HOST = "x-portkey-custom-host";
  static constexpr std::string_view PROVIDER = "x-portkey-provider";
  static constexpr std::string_view REQUEST_TIMEOUT = "x-portkey-request-timeout";
  static constexpr std::string_view STRICT_OPEN_AI_COMPLIANCE =
      "x-portkey-strict-open-ai-compliance";
};

}  // namespace qorv_inference::lm_invoker::schema::portkey
