// Vocabulary of the OpenRouter decision-model invoker: content types of the state, request
// keys and the options of the TypeSafe client that reaches OpenRouter.
#pragma once

#include "qorv_inference/dm_invoker/schema/namespace.hpp"

#include <string_view>

namespace qorv_inference::dm_invoker::schema::openrouter {

struct InputType {
  InputType() = delete;
  static constexpr std::string_view IMAGE_URL = "image_url";
};

struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  // The caller's request options travel in the body under this key.
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view MODEL = "model";
  // The built-in request entry holding the provider routing preferences.
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RETRY = "retry";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
};

}  // namespace qorv_inference::dm_invoker::schema::openrouter
