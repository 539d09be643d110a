// Wire vocabulary of OpenRouter: its request keys and the type tag of its web-search tool.
//
//   #include "qorv_core/json.hpp"
//   namespace openrouter = qorv_inference::lm_invoker::schema::openrouter;
//   qorv_core::Json tool = {{openrouter::Key::TYPE, openrouter::InputType::WEB_SEARCH}};
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::openrouter {

// Defines valid keys in OpenRouter requests and client configuration.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view ANNOTATIONS = "annotations";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view ORDER = "order";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
};

// Defines valid input types in OpenRouter requests.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view WEB_SEARCH = "openrouter:web_search";
};

}  // namespace qorv_inference::lm_invoker::schema::openrouter
