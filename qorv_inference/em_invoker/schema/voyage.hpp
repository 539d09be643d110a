// Defines the schemas for the VoyageEMInvoker.
#pragma once

#include <string_view>

#include "qorv_core/string_enum.hpp"
#include "qorv_inference/em_invoker/schema/namespace.hpp"

namespace qorv_inference::em_invoker::schema::voyage {

// Defines valid keys in Voyage.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view ENABLE_AUTO_CHUNKING = "enable_auto_chunking";
  static constexpr std::string_view IMAGE_BASE64 = "image_base64";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TYPE = "input_type";
  static constexpr std::string_view INPUTS = "inputs";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view VIDEO_BASE64 = "video_base64";
  static constexpr std::string_view VIDEO_URL = "video_url";
};

// Defines valid input types in Voyage.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view IMAGE_BASE64 = "image_base64";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view VIDEO_BASE64 = "video_base64";
  static constexpr std::string_view VIDEO_URL = "video_url";
};

// Defines valid modes of input type for Voyage Embedding API.
QORV_STRING_ENUM(VoyageInputType, QUERY, "query", DOCUMENT, "document");

// Defines the embedding modes supported by the Voyage API, based on the model name.
QORV_STRING_ENUM(EmbedMode, STANDARD, "standard", MULTIMODAL, "multimodal", CONTEXT, "context");

}  // namespace qorv_inference::em_invoker::schema::voyage
