// Wire vocabulary of the DeepSeek API: the keys and type tags its invoker writes and reads.
//
//   extra_body[std::string(qorv_inference::lm_invoker::schema::deepseek::Key::THINKING)] = {{qorv_inference::lm_invoker::schema::deepseek::Key::TYPE, qorv_inference::lm_invoker::schema::deepseek::InputType::ENABLED}};
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::deepseek {

// Defines valid keys in DeepSeek.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view PROMPT_CACHE_HIT_TOKENS = "prompt_cache_hit_tokens";
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CHOICE = "tool_choice";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USAGE = "usage";
};

// Defines valid input types in DeepSeek.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view DISABLED = "disabled";
  static constexpr std::string_view ENABLED = "enabled";
  static constexpr std::string_view FUNCTION = "function";
};

}  // namespace qorv_inference::lm_invoker::schema::deepseek
