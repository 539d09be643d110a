// Vocabulary of the vLLM embedding invoker: the chat-message form of the embeddings request.
#pragma once

#include "qorv_inference/em_invoker/schema/namespace.hpp"

#include <string_view>

namespace qorv_inference::em_invoker::schema::vllm {

// Mixes three kinds of text in one scope: HTTP header names with their capitals, lower-case body
// keys, and fixed values such as APPLICATION_JSON and USER. In the chat-message format a part's
// `type` value also names the member holding its payload, so IMAGE_URL, AUDIO_URL, INPUT_AUDIO and
// TEXT can each stand in either place.
struct Key {
  Key() = delete;
  static constexpr std::string_view ACCEPT = "Accept";
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CONTENT_TYPE = "Content-Type";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view APPLICATION_JSON = "application/json";
  static constexpr std::string_view MESSAGES = "messages";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USER = "user";
};

// The part types alone; each constant repeats the spelling of its namesake in Key, so a change to
// one must be made in both.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view TEXT = "text";
};

// DATA equals Key::DATA, while EMBEDDING is spelled only here.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
};

}  // namespace qorv_inference::em_invoker::schema::vllm
