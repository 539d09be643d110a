// Vocabulary of the LangChain bridge: the keys and type tags its invoker writes into and
// reads from LangChain structures.
//
//   namespace wire = qorv_inference::lm_invoker::schema::langchain;
//   std::string_view tag = wire::InputType::TEXT;  // the "type" of a text part
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::langchain {

// Defines valid keys in LangChain.
struct Key {
  Key() = delete;
  static constexpr std::string_view ARGS = "args";
  static constexpr std::string_view ERROR_CODE = "error_code";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKEN_DETAILS = "input_token_details";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view OUTPUT_TOKEN_DETAILS = "output_token_details";
  static constexpr std::string_view CACHE_CREATION = "cache_creation";
  static constexpr std::string_view CACHE_READ = "cache_read";
  static constexpr std::string_view PARSED = "parsed";
  static constexpr std::string_view RAW = "raw";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
};

// Defines valid input types in LangChain.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_CALL = "tool_call";
};

}  // namespace qorv_inference::lm_invoker::schema::langchain
