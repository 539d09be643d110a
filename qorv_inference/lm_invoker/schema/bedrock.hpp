// Wire vocabulary of the Bedrock Converse API: the keys and type tags its invoker writes and
// reads.
//
//   block[std::string(qorv_inference::lm_invoker::schema::bedrock::InputType::TOOL_RESULT)] = {{qorv_inference::lm_invoker::schema::bedrock::Key::TOOL_USE_ID, "t1"}};
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::bedrock {

// Defines valid keys in Bedrock.
struct Key {
  // Converse member names are camelCase and case-sensitive, so the snake_case spellings of the
  // Anthropic vocabulary do not match here: toolUseId, not tool_use_id.
  Key() = delete;
  static constexpr std::string_view BYTES = "bytes";
  static constexpr std::string_view CACHE_READ_INPUT_TOKENS = "cacheReadInputTokens";
  static constexpr std::string_view CACHE_WRITE_INPUT_TOKENS = "cacheWriteInputTokens";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view FUNCTION = "function";
  // Found inside ResponseMetadata, as the AWS SDK for Python shapes its responses. These two names
  // start with a capital, unlike the Converse members around them.
  static constexpr std::string_view HTTP_STATUS_CODE = "HTTPStatusCode";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view INPUT_SCHEMA = "inputSchema";
  static constexpr std::string_view INPUT_TOKENS = "inputTokens";
  // Wraps structured data. A tool's schema sits one level deeper than its name, as in
  // {"inputSchema": {"json": {"type": "object"}}}, and a tool result can hold a "json" block in
  // the same way.
  static constexpr std::string_view JSON = "json";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view OUTPUT_TOKENS = "outputTokens";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view RESPONSE_METADATA = "ResponseMetadata";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view START = "start";
  static constexpr std::string_view STOP_REASON = "stopReason";
  static constexpr std::string_view STREAM = "stream";
  static constexpr std::string_view SYSTEM = "system";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL = "tool";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CHOICE = "toolChoice";
  // Top-level request object holding both "tools" and "toolChoice"; each function in "tools" is in
  // turn wrapped in a "toolSpec" object.
  static constexpr std::string_view TOOL_CONFIG = "toolConfig";
  static constexpr std::string_view TOOL_SPEC = "toolSpec";
  static constexpr std::string_view TOOL_USE_ID = "toolUseId";
  static constexpr std::string_view USAGE = "usage";
};

// Defines valid input types in Bedrock.
struct InputType {
  InputType() = delete;
  // Converse blocks have no "type" field: the member name itself is the tag, as in {"text": "Hi"}.
  // These values therefore serve as object keys, and a block is recognised by which key it
  // contains.
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_RESULT = "toolResult";
  static constexpr std::string_view TOOL_USE = "toolUse";
};

// Defines valid output types in Bedrock.
struct OutputType {
  OutputType() = delete;
  // Each stream event is likewise an object keyed by its event name, so a reader dispatches on the
  // key that is present.
  static constexpr std::string_view CONTENT_BLOCK_START = "contentBlockStart";
  static constexpr std::string_view CONTENT_BLOCK_DELTA = "contentBlockDelta";
  static constexpr std::string_view CONTENT_BLOCK_STOP = "contentBlockStop";
  static constexpr std::string_view MESSAGE_STOP = "messageStop";
  // Follows messageStop and carries the token usage, so a reader that quits at messageStop misses
  // the counts.
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view TEXT = "text";
  // In a stream the tool's input arrives as string pieces under this key; they are joined before
  // being parsed as JSON, whereas a complete response holds a ready object.
  static constexpr std::string_view TOOL_USE = "toolUse";
};

}  // namespace qorv_inference::lm_invoker::schema::bedrock
