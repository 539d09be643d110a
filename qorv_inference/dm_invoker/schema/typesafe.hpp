// Vocabulary of the TypeSafe decision-model invoker: the client's options and the fields read
// from System One responses.
#pragma once

#include "qorv_inference/dm_invoker/schema/namespace.hpp"

#include <string_view>

namespace qorv_inference::dm_invoker::schema::typesafe {

struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view HTTP_CLIENT = "http_client";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  // Also the metadata keys the base reads for the span; they stay equal to the base's.
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RETRY = "retry";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view USAGE = "usage";
};

}  // namespace qorv_inference::dm_invoker::schema::typesafe
