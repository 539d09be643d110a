// Defines the schemas for the AnthropicLMInvoker: the literals the Anthropic invoker and
// operations put on the wire or read from it. Provider code takes its keys, type tags,
// beta flags and event names from here, never inline.
//
//   body[qorv_inference::lm_invoker::schema::anthropic::Key::MAX_TOKENS] = 1024;
//   bool delta = event[qorv_inference::lm_invoker::schema::anthropic::Key::TYPE] == qorv_inference::lm_invoker::schema::anthropic::OutputType::CONTENT_BLOCK_DELTA;
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::anthropic {

// Defines valid keys in Anthropic.
struct Key {
  // Deleting the constructor makes `Key k;` a compile error, since the struct only scopes
  // constants read as Key::NAME. Static constexpr members are implicitly inline, so many
  // translation units can include them without duplicate definitions.
  Key() = delete;
  static constexpr std::string_view ALLOWED_CALLERS = "allowed_callers";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BETAS = "betas";
  // Goes inside the thinking object when its type is "enabled". The API wants at least 1024 and
  // normally less than max_tokens, because thinking is paid from the same allowance: with
  // max_tokens 4096 and a budget of 3000, about 1096 remain for the answer.
  static constexpr std::string_view BUDGET_TOKENS = "budget_tokens";
  // Set on a content block, tool or system block to end a cacheable prefix there; its value is an
  // object such as {"type": "ephemeral"}.
  static constexpr std::string_view CACHE_CONTROL = "cache_control";
  // Cached tokens are not part of input_tokens, so the prompt size is the sum of three counters:
  // input_tokens 50, creation 200 and read 1000 mean a prompt of 1250 tokens.
  static constexpr std::string_view CACHE_CREATION_INPUT_TOKENS = "cache_creation_input_tokens";
  static constexpr std::string_view CACHE_READ_INPUT_TOKENS = "cache_read_input_tokens";
  static constexpr std::string_view CITATION = "citation";
  static constexpr std::string_view CITATIONS = "citations";
  static constexpr std::string_view CITED_TEXT = "cited_text";
  static constexpr std::string_view CONTAINER = "container";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CONTENT_BLOCK = "content_block";
  static constexpr std::string_view CONTEXT_MANAGEMENT = "context_management";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view DISPLAY = "display";
  static constexpr std::string_view ENCRYPTED = "encrypted";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view EXTRA_HEADERS = "extra_headers";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view EXTRA_QUERY = "extra_query";
  static constexpr std::string_view FALLBACK_CREDIT = "fallback_credit";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view ID = "id";
  // Position of a block in the final content array. Stream events for a block carry it, and a
  // delta belongs to the block that was started with the same index.
  static constexpr std::string_view INDEX = "index";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view INPUT_SCHEMA = "input_schema";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view INPUT_TRANSFORMATIONS = "input_transformations";
  static constexpr std::string_view ITERATIONS = "iterations";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MEDIA_TYPE = "media_type";
  // Required in a Messages request, and it caps thinking and visible text together.
  static constexpr std::string_view MAX_TOKENS = "max_tokens";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT_TEXT = "output_text";
  static constexpr std::string_view OUTPUT_CONFIG = "output_config";
  // Nested inside output_config, not a top-level request field.
  static constexpr std::string_view EFFORT = "effort";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view OUTPUT_TOKENS_DETAILS = "output_tokens_details";
  static constexpr std::string_view PARAMETERS = "parameters";
  // A fragment of a tool's input that is usually not valid JSON by itself. Join the fragments of
  // one block and parse after its content_block_stop: `{"ci` followed by `ty":"Oslo"}` gives
  // {"city":"Oslo"}.
  static constexpr std::string_view PARTIAL_JSON = "partial_json";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view REQUESTS = "requests";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SERVER_TOOL_USE = "server_tool_use";
  // Proves that a thinking block came from the model. When the block is sent back in a later turn,
  // this value has to return unchanged or the API rejects the request.
  static constexpr std::string_view SIGNATURE = "signature";
  static constexpr std::string_view SKILLS = "skills";
  static constexpr std::string_view SKILL_ID = "skill_id";
  static constexpr std::string_view SKILL_TYPE = "skill_type";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view STATUS = "status";
  static constexpr std::string_view STOP_DETAILS = "stop_details";
  static constexpr std::string_view STOP_REASON = "stop_reason";
  static constexpr std::string_view STOP_SEQUENCE = "stop_sequence";
  // Top-level request field: the system prompt travels here rather than as a message in the list.
  static constexpr std::string_view SYSTEM = "system";
  static constexpr std::string_view THINKING_TOKENS = "thinking_tokens";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TOOL_CHOICE = "tool_choice";
  // Carried by a tool_result block and equal to the id of the tool_use block it answers; this is
  // what pairs them when one turn makes several calls.
  static constexpr std::string_view TOOL_USE_ID = "tool_use_id";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view VERSION = "version";
};

// Defines valid input types in Anthropic.
struct InputType {
  InputType() = delete;
  // A thinking type in which the model decides how much to think, so it takes no budget_tokens,
  // unlike "enabled".
  static constexpr std::string_view ADAPTIVE = "adaptive";
  static constexpr std::string_view BASE64 = "base64";
  static constexpr std::string_view CODE_EXECUTION = "code_execution";
  // Opt-in flag for the list of betas, spelled with hyphens. The tool type below is spelled with
  // underscores and goes in the tool entry, so the two are not interchangeable.
  static constexpr std::string_view CODE_EXECUTION_BETA_HEADER = "code-execution-2025-08-25";
  static constexpr std::string_view CODE_EXECUTION_TOOL_TYPE = "code_execution_20250825";
  static constexpr std::string_view ENABLED = "enabled";
  static constexpr std::string_view EPHEMERAL = "ephemeral";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view FILES_API_BETA_HEADER = "files-api-2025-04-14";
  // Thinking returned in encrypted form under "data" instead of readable text; it is passed back
  // as received to keep the conversation valid.
  static constexpr std::string_view REDACTED_THINKING = "redacted_thinking";
  static constexpr std::string_view SKILLS_BETA_HEADER = "skills-2025-10-02";
  static constexpr std::string_view SUMMARIZED = "summarized";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOL = "tool";
  // Sent in a user message that directly follows the assistant message holding the matching
  // tool_use.
  static constexpr std::string_view TOOL_RESULT = "tool_result";
  static constexpr std::string_view TOOL_USE = "tool_use";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view WEB_SEARCH = "web_search";
  // The versioned "type" of the tool entry, while the plain "web_search" above is its "name"; the
  // entry needs both.
  static constexpr std::string_view WEB_SEARCH_TOOL_TYPE = "web_search_20260209";
};

// Defines valid output types in Anthropic.
struct OutputType {
  OutputType() = delete;
  static constexpr std::string_view BASH_CODE_EXECUTION_TOOL_RESULT =
      "bash_code_execution_tool_result";
  // A batch moves from in_progress, possibly through canceling, to ended.
  static constexpr std::string_view CANCELING = "canceling";
  static constexpr std::string_view CITATIONS_DELTA = "citations_delta";
  // Within a stream, a block opens with content_block_start, grows through these deltas and closes
  // with content_block_stop, all between message_start and message_stop.
  static constexpr std::string_view CONTENT_BLOCK_DELTA = "content_block_delta";
  static constexpr std::string_view CONTENT_BLOCK_START = "content_block_start";
  static constexpr std::string_view CONTENT_BLOCK_STOP = "content_block_stop";
  // Says only that batch processing is over. Single requests may still have failed, so each
  // result's own type, such as "succeeded" or "errored", has to be checked.
  static constexpr std::string_view ENDED = "ended";
  // Tag of an error object or stream event, which can arrive after a stream has begun; "errored"
  // below is the outcome of one request in a batch.
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view ERRORED = "errored";
  static constexpr std::string_view IN_PROGRESS = "in_progress";
  static constexpr std::string_view INPUT_JSON_DELTA = "input_json_delta";
  static constexpr std::string_view MCP_TOOL_USE = "mcp_tool_use";
  // Carries the final stop_reason and usage whose counts are cumulative: output_tokens of 5 and
  // later 20 mean 20 in total, not 25.
  static constexpr std::string_view MESSAGE_DELTA = "message_delta";
  static constexpr std::string_view MESSAGE_START = "message_start";
  static constexpr std::string_view MESSAGE_STOP = "message_stop";
  // Keep-alive event without content that may appear anywhere in a stream, so a reader has to
  // tolerate it between other events.
  static constexpr std::string_view PING = "ping";
  static constexpr std::string_view REDACTED_THINKING = "redacted_thinking";
  // A call that Anthropic's servers run themselves, so the client does not answer it with a
  // tool_result as it does for "tool_use".
  static constexpr std::string_view SERVER_TOOL_USE = "server_tool_use";
  static constexpr std::string_view SIGNATURE_DELTA = "signature_delta";
  static constexpr std::string_view SUCCEEDED = "succeeded";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TEXT_DELTA = "text_delta";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view THINKING_DELTA = "thinking_delta";
  static constexpr std::string_view TOOL_USE = "tool_use";
};

}  // namespace qorv_inference::lm_invoker::schema::anthropic
