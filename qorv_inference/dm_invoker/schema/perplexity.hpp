// Vocabulary of the Perplexity decision-model invoker: request and response keys, the HTTP
// client option and the credential header.
#pragma once

#include "qorv_inference/dm_invoker/schema/namespace.hpp"

#include <string_view>

namespace qorv_inference::dm_invoker::schema::perplexity {

struct Key {
  Key() = delete;
  static constexpr std::string_view ANSWERS = "answers";
  // Header name; its value is "Bearer " and the key.
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view CRITERIA = "criteria";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view LEGEND = "legend";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view PROBABILITIES = "probabilities";
  static constexpr std::string_view QUESTIONS = "questions";
  static constexpr std::string_view STATE = "state";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
};

}  // namespace qorv_inference::dm_invoker::schema::perplexity
