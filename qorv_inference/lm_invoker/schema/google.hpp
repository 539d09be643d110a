// Defines the schemas for the GoogleLMInvoker: the literals the Google invoker and operations
// put into requests or read back (configuration keys, roles, MIME types, batch job states).
//
//   config[qorv_inference::lm_invoker::schema::google::Key::SYSTEM_INSTRUCTION] = "Be brief.";
//   bool model = content["role"] == qorv_inference::lm_invoker::schema::google::InputType::MODEL;
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::google {

// Defines valid keys in Google.
struct Key {
  Key() = delete;
  static constexpr std::string_view ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr std::string_view AUTOMATIC_FUNCTION_CALLING = "automatic_function_calling";
  static constexpr std::string_view CODE_EXECUTION = "code_execution";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DATA_STORES = "data_stores";
  static constexpr std::string_view DEFS = "$defs";
  static constexpr std::string_view DISABLE = "disable";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view FILE_SEARCH = "file_search";
  static constexpr std::string_view FINISH_MESSAGE = "finish_message";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_DECLARATIONS = "function_declarations";
  static constexpr std::string_view HTTP_OPTIONS = "http_options";
  static constexpr std::string_view GOOGLE_SEARCH = "google_search";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view STATUS = "status";
  static constexpr std::string_view SYSTEM_INSTRUCTION = "system_instruction";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING_CONFIG = "thinking_config";
  static constexpr std::string_view THINKING_LEVEL = "thinking_level";
  static constexpr std::string_view INCLUDE_THOUGHTS = "include_thoughts";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view RESPONSE_SCHEMA = "response_schema";
  static constexpr std::string_view RESPONSE_MIME_TYPE = "response_mime_type";
  static constexpr std::string_view URI = "uri";
  static constexpr std::string_view VERTEXAI = "vertexai";
  static constexpr std::string_view CUSTOM_REQUEST_IDS = "custom_request_ids";
};

// Defines valid input types in Google.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view APPLICATION_JSON = "application/json";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view USER = "user";
};

// Defines valid output types in Google (the states of a batch job, without their prefix).
struct JobState {
  JobState() = delete;
  static constexpr std::string_view CANCELLED = "CANCELLED";
  static constexpr std::string_view EXPIRED = "EXPIRED";
  static constexpr std::string_view FAILED = "FAILED";
  static constexpr std::string_view PENDING = "PENDING";
  static constexpr std::string_view RUNNING = "RUNNING";
  static constexpr std::string_view SUCCEEDED = "SUCCEEDED";
};

}  // namespace qorv_inference::lm_invoker::schema::google
