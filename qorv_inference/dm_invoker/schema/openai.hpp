// Vocabulary of the OpenAI decision-model invoker: request and response keys, content-part
// types and question and answer types of the Decisions API, and the client's options.
#pragma once

#include "qorv_inference/dm_invoker/schema/namespace.hpp"

#include <string_view>

namespace qorv_inference::dm_invoker::schema::openai {

// The role and content-part types of the state.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view USER = "user";
  static constexpr std::string_view TEXT = "input_text";
  static constexpr std::string_view IMAGE = "input_image";
};

// Keys of Decisions requests and responses, and options of the client.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view ANSWERS = "answers";
  static constexpr std::string_view CACHE_WRITE_TOKENS = "cache_write_tokens";
  static constexpr std::string_view CACHED_TOKENS = "cached_tokens";
  static constexpr std::string_view CHOICE = "choice";
  static constexpr std::string_view CHOICES = "choices";
  static constexpr std::string_view CONFIDENCE = "confidence";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view FALSE = "false";
  static constexpr std::string_view HTTP_CLIENT = "http_client";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view INPUT_TOKENS_DETAILS = "input_tokens_details";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view LABEL = "label";
  static constexpr std::string_view LEVELS = "levels";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view OUTPUT_TOKENS_DETAILS = "output_tokens_details";
  static constexpr std::string_view PROBABILITIES = "probabilities";
  static constexpr std::string_view PROBABILITY = "probability";
  static constexpr std::string_view REASONING_TOKENS = "reasoning_tokens";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SCORE = "score";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TRUE = "true";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view VALUE = "value";
};

// The question types sent and the answer types received.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view CHOICE = "choice";
  static constexpr std::string_view PREDICATE = "predicate";
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view SCORE = "score";
};

}  // namespace qorv_inference::dm_invoker::schema::openai
