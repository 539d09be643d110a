// Wire vocabulary of the Chat Completions API: the request keys, type tags and fixed values
// the Chat Completions family reads and writes, as named constants.
//
//   body[std::string(qorv_inference::lm_invoker::schema::openai_chat_completions::Key::TOOL_CALLS)] = calls;   // "tool_calls"
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::openai_chat_completions {

// Defines valid keys in OpenAI Chat Completions.
struct Key {
  // Separate from the openai::Key struct even where the spellings agree, so each API's names can
  // change without touching the other. Like the other holders here, it cannot be instantiated.
  Key() = delete;
  static constexpr std::string_view ANY_OF = "anyOf";
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view BASE_URL = "base_url";
  // Part of the prompt token details, not of the top level of usage, and already counted in the
  // prompt total: 100 prompt tokens with 30 cached leave 70 uncached.
  static constexpr std::string_view CACHED_TOKENS = "cached_tokens";
  static constexpr std::string_view CACHE_WRITE_TOKENS = "cache_write_tokens";
  static constexpr std::string_view CLIENT_KWARGS = "client_kwargs";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view DEFS = "$defs";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view ERROR = "error";
  // Both a part's type and the member holding its payload: {"type": "file", "file": {"filename":
  // "a.pdf", "file_data": "..."}}.
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view FILE_DATA = "file_data";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_URL = "image_url";
  // Goes inside STREAM_OPTIONS, as {"stream_options": {"include_usage": true}}. The API then sends
  // a closing chunk that has usage but an empty choices list, so check for choices before taking
  // the first.
  static constexpr std::string_view INCLUDE_USAGE = "include_usage";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view IS_BYOK = "is_byok";
  // Appears twice in a structured output request, as tag and as key: {"type": "json_schema",
  // "json_schema": {"schema": {...}, "strict": true}}.
  static constexpr std::string_view JSON_SCHEMA = "json_schema";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view ONE_OF = "oneOf";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view PROPERTIES = "properties";
  static constexpr std::string_view RAW_RESPONSE = "raw_response";
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SCHEMA = "schema";
  static constexpr std::string_view STREAM_OPTIONS = "stream_options";
  static constexpr std::string_view STRICT = "strict";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TITLE = "title";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CALLS = "tool_calls";
  // Sent on a tool message to name the call it answers; its value is the ID of an entry in the
  // assistant's TOOL_CALLS.
  static constexpr std::string_view TOOL_CALL_ID = "tool_call_id";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view REASONING = "reasoning";
  // A different member from REASONING. A lookup under one spelling does not find text sent under
  // the other.
  static constexpr std::string_view REASONING_CONTENT = "reasoning_content";
  static constexpr std::string_view VIDEO_URL = "video_url";
};

// Members of requests, responses and stream chunks that the family reads or writes besides
// the keys above.
struct WireKey {
  // Used together with Key when walking a body: a streamed text piece is reached through CHOICES,
  // an entry, DELTA, then Key::CONTENT. A full response has Key::MESSAGE where a chunk has DELTA.
  WireKey() = delete;
  static constexpr std::string_view CHOICES = "choices";
  static constexpr std::string_view DELTA = "delta";
  // Joins streamed tool call fragments. The id and function name normally come with the first
  // fragment only, so later argument pieces are matched by index and appended in order.
  static constexpr std::string_view INDEX = "index";
  static constexpr std::string_view PROMPT_TOKENS = "prompt_tokens";
  static constexpr std::string_view COMPLETION_TOKENS = "completion_tokens";
  static constexpr std::string_view PROMPT_TOKENS_DETAILS = "prompt_tokens_details";
  static constexpr std::string_view COMPLETION_TOKENS_DETAILS = "completion_tokens_details";
  // A share of COMPLETION_TOKENS in the OpenAI format, not an extra: 100 completion tokens with 60
  // for reasoning leave 40 for the rest, and adding the two would count 60 twice.
  static constexpr std::string_view REASONING_TOKENS = "reasoning_tokens";
  static constexpr std::string_view ANNOTATIONS = "annotations";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view MESSAGES = "messages";
  static constexpr std::string_view STREAM = "stream";
};

// Defines valid input types in OpenAI Chat Completions.
struct InputType {
  // Several values repeat a Key spelling because the API names the payload member after the part's
  // type. Use these for the value of "type" and Key for the member name.
  InputType() = delete;
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view JSON_SCHEMA = "json_schema";
  static constexpr std::string_view STRING = "string";
  static constexpr std::string_view TEXT = "text";
  // The role of a message that returns a tool's result, not the type of a content part.
  static constexpr std::string_view TOOL = "tool";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view VIDEO_URL = "video_url";
};

// Defines valid output types in OpenAI Chat Completions.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view INVALID = "invalid";
};

}  // namespace qorv_inference::lm_invoker::schema::openai_chat_completions
