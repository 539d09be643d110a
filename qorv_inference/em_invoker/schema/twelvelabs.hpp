// Defines the schemas for the TwelveLabsEMInvoker.
//
//   namespace tl = qorv_inference::em_invoker::schema::twelvelabs;
//   std::string field = "image" + std::string(tl::InputType::FILE_SUFFIX);  // "image_file"
#pragma once

#include <array>
#include <string_view>

#include "qorv_inference/em_invoker/schema/namespace.hpp"

namespace qorv_inference::em_invoker::schema::twelvelabs {

// Defines valid keys in TwelveLabs.
struct Key {
  Key() = delete;
  static constexpr std::string_view INPUT_KEY = "input_key";
  static constexpr std::string_view INPUT_TYPE = "input_type";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MULTI_INPUT = "multi_input";
  static constexpr std::string_view MODEL_NAME = "model_name";
  static constexpr std::string_view OUTPUT_KEY = "output_key";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view VALUE = "value";
  static constexpr std::string_view SEGMENTS = "segments";
};

// Defines valid input types in TwelveLabs.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view FILE_SUFFIX = "_file";
  static constexpr std::string_view MULTI_INPUT = "multi_input";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view VIDEO_URL = "video_url";
  static constexpr std::string_view URL_SUFFIX = "_url";
};

// Defines valid output types in TwelveLabs.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view EMBEDDING_SUFFIX = "_embedding";
  static constexpr std::string_view TEXT_EMBEDDING = "text_embedding";
};

// Enum for task status.
struct TaskStatus {
  TaskStatus() = delete;
  static constexpr std::string_view READY = "ready";
  static constexpr std::string_view FAILED = "failed";
};

// Defines the types of content that can be embedded from a video.
struct VideoEmbeddingOption {
  VideoEmbeddingOption() = delete;
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view TRANSCRIPTION = "transcription";
  static constexpr std::string_view VISUAL = "visual";
};

// Defines the scope of video embeddings.
struct VideoEmbeddingScope {
  VideoEmbeddingScope() = delete;
  static constexpr std::string_view CLIP = "clip";
  static constexpr std::string_view VIDEO = "video";
};

// String enum for TwelveLabs video-related hyperparameter keys.
struct VideoEmbeddingParams {
  VideoEmbeddingParams() = delete;
  static constexpr std::string_view VIDEO_EMBED_CREATE_PARAMS = "video_embed_create_params";
  static constexpr std::string_view VIDEO_EMBED_RETRIEVE_PARAMS = "video_embed_retrieve_params";
  static constexpr std::string_view VIDEO_EMBEDDING_OPTIONS = "video_embedding_options";
  static constexpr std::string_view WAIT_FOR_DONE_PARAMS = "wait_for_done_params";
};

}  // namespace qorv_inference::em_invoker::schema::twelvelabs
