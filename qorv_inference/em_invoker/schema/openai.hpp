// Vocabulary of the OpenAI embedding invokers.
#pragma once

#include "qorv_inference/em_invoker/schema/namespace.hpp"

#include <string_view>

namespace qorv_inference::em_invoker::schema::openai {

// Defines valid keys in OpenAI.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view TIMEOUT = "timeout";
  // The request's inputs and the response's fields read back.
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
  static constexpr std::string_view INDEX = "index";
};

}  // namespace qorv_inference::em_invoker::schema::openai
