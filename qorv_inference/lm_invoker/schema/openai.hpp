// Defines the schemas for the OpenAILMInvoker: the literals the OpenAI invokers and
// operations put on the wire or read from it. Provider code takes its keys, type tags,
// event names and statuses from here, never inline.
//
//   namespace openai = qorv_inference::lm_invoker::schema::openai;
//   qorv_core::Json body;
//   body[openai::Key::MODEL] = "gpt-4.1";
//   bool is_delta = event[openai::Key::TYPE] == openai::OutputType::TEXT_DELTA;
#pragma once

#include <string_view>

#include "qorv_core/string_enum.hpp"
#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::openai {

// Defines valid keys in OpenAI.
struct Key {
  // The deleted constructor makes this a plain holder of names: under C++20 rules even Key{} fails
  // to compile. The constants are static constexpr and so implicitly inline, which lets many
  // source files include this header without a separate definition. Each view points at a string
  // literal, so it stays valid for the whole run and can be stored freely.
  Key() = delete;
  static constexpr std::string_view ALLOWED_TOOLS = "allowed_tools";
  // JSON Schema keyword, hence camelCase among snake_case keys. JSON member names are
  // case-sensitive, so "additional_properties" would be a different key.
  static constexpr std::string_view ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr std::string_view ANNOTATIONS = "annotations";
  static constexpr std::string_view ANY_OF = "anyOf";
  static constexpr std::string_view API_KEY = "api_key";
  // The API carries a function call's arguments as a string holding JSON text, such as
  // "{\"city\":\"Oslo\"}", so it needs a second parse after the response itself is parsed.
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view AUTH = "auth";
  static constexpr std::string_view AUTHORIZATION = "authorization";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view BODY = "body";
  // Links a tool result to its call: a function_call_output item repeats the call_id of the
  // function_call it answers. The item's own "id" is a different value and does not serve for
  // this.
  static constexpr std::string_view CALL_ID = "call_id";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view CONNECTOR_ID = "connector_id";
  static constexpr std::string_view CONTAINER = "container";
  static constexpr std::string_view CONTENT = "content";
  // In batch work this is the caller's label for one request line. Results may come back in
  // another order than they were sent, so match them by this label and not by position.
  static constexpr std::string_view CUSTOM_ID = "custom_id";
  static constexpr std::string_view DATA_STORES = "data_stores";
  static constexpr std::string_view DEFAULT = "default";
  // The dollar sign belongs to the key. Schema references spell it out too, as in "#/$defs/Item",
  // so renaming the member would leave such references unresolved.
  static constexpr std::string_view DEFS = "$defs";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view DETAIL = "detail";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view FILE_DATA = "file_data";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view FILE_URL = "file_url";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INCLUDE = "include";
  // Holds an object, not text: the cause is one level down under REASON, as in
  // {"incomplete_details": {"reason": "max_output_tokens"}}. It can be null when the response was
  // not cut short.
  static constexpr std::string_view INCOMPLETE_DETAILS = "incomplete_details";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view JSON_SCHEMA = "json_schema";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view MCP_CONNECTOR_AUTH_KWARGS = "mcp_connector_auth_kwargs";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view METHOD = "method";
  // A value, not a key, although it sits among the keys. It pairs with METHOD to give {"method":
  // "POST"}.
  static constexpr std::string_view METHOD_POST = "POST";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT = "output";
  // One letter away from OUTPUT but a different member: "output" is the response's list of items,
  // while "outputs" belongs to a code interpreter call, as the include path
  // "code_interpreter_call.outputs" shows.
  static constexpr std::string_view OUTPUTS = "outputs";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view PART = "part";
  static constexpr std::string_view PROPERTIES = "properties";
  static constexpr std::string_view REASON = "reason";
  static constexpr std::string_view REASONING = "reasoning";
  // Nested inside the REASONING object here, as in {"reasoning": {"effort": "low"}}. The Chat
  // Completions vocabulary uses one flat key, "reasoning_effort", so the two request shapes cannot
  // be swapped.
  static constexpr std::string_view EFFORT = "effort";
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view REQUIRED = "required";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SCHEMA = "schema";
  static constexpr std::string_view REQUIRE_APPROVAL = "require_approval";
  static constexpr std::string_view SERVER_LABEL = "server_label";
  static constexpr std::string_view SERVER_URL = "server_url";
  static constexpr std::string_view STATUS = "status";
  // A numeric HTTP code such as 200, in contrast to STATUS, whose value is a word such as
  // "completed".
  static constexpr std::string_view STATUS_CODE = "status_code";
  // With strict schemas the API expects ADDITIONAL_PROPERTIES to be false on objects and each
  // property to be listed under REQUIRED, so these keys have to be set together.
  static constexpr std::string_view STRICT = "strict";
  static constexpr std::string_view SUMMARY = "summary";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TITLE = "title";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view VECTOR_STORE_IDS = "vector_store_ids";
};

// Defines valid input types in OpenAI.
struct InputType {
  // Mixes several kinds of value: content part types, tool types, item types and plain option
  // settings such as AUTO, DETAILED and NEVER. Check which field a constant belongs to before
  // using it; the shared string_view type lets the compiler accept any of them anywhere.
  InputType() = delete;
  static constexpr std::string_view AUTO = "auto";
  static constexpr std::string_view CODE_INTERPRETER = "code_interpreter";
  // A dotted path for the INCLUDE list, not a "type" tag. It asks for the outputs of code
  // interpreter calls, which the response otherwise leaves out.
  static constexpr std::string_view CODE_INTERPRETER_CALL_OUTPUTS = "code_interpreter_call.outputs";
  static constexpr std::string_view DETAILED = "detailed";
  static constexpr std::string_view FILE_SEARCH = "file_search";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_CALL = "function_call";
  static constexpr std::string_view FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr std::string_view IMAGE_GENERATION = "image_generation";
  static constexpr std::string_view INPUT_FILE = "input_file";
  static constexpr std::string_view INPUT_IMAGE = "input_image";
  static constexpr std::string_view INPUT_TEXT = "input_text";
  static constexpr std::string_view JSON_SCHEMA = "json_schema";
  static constexpr std::string_view MCP = "mcp";
  static constexpr std::string_view NEVER = "never";
  // Text direction matters: earlier assistant text is replayed as "output_text", while user text
  // is sent as "input_text".
  static constexpr std::string_view OUTPUT_TEXT = "output_text";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view SUMMARY_TEXT = "summary_text";
  // A file upload purpose, not a content part type.
  static constexpr std::string_view USER_DATA = "user_data";
  static constexpr std::string_view WEB_SEARCH = "web_search";
};

// Defines valid output types in OpenAI.
struct OutputType {
  // Two vocabularies share this struct. Names starting with "response." are stream events, while
  // bare names such as "message" or "reasoning" mostly tag items and parts. "error" is bare yet
  // also names a stream event, so the prefix alone does not tell the two apart.
  OutputType() = delete;
  static constexpr std::string_view CODE_INTERPRETER_CALL = "code_interpreter_call";
  // The stem here is "code_interpreter_call_code", for the code text being streamed. The
  // in-progress event below uses "code_interpreter_call", for the call itself, so one prefix test
  // does not cover both.
  static constexpr std::string_view CODE_INTERPRETER_CALL_DELTA =
      "response.code_interpreter_call_code.delta";
  static constexpr std::string_view CODE_INTERPRETER_CALL_DONE =
      "response.code_interpreter_call_code.done";
  static constexpr std::string_view CODE_INTERPRETER_CALL_IN_PROGRESS =
      "response.code_interpreter_call.in_progress";
  static constexpr std::string_view COMPLETED = "response.completed";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view FAILED = "response.failed";
  static constexpr std::string_view FUNCTION_CALL = "function_call";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view IMAGE_GENERATION_CALL = "image_generation_call";
  static constexpr std::string_view INCOMPLETE = "response.incomplete";
  // Carries a finished output item of whatever kind, so the item's own type must be read next to
  // tell a message from, say, a function call.
  static constexpr std::string_view ITEM_DONE = "response.output_item.done";
  static constexpr std::string_view MCP_CALL = "mcp_call";
  static constexpr std::string_view MCP_LIST_TOOLS = "mcp_list_tools";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view REASONING_ADDED = "response.reasoning_summary_part.added";
  static constexpr std::string_view REASONING_DELTA = "response.reasoning_summary_text.delta";
  // Closes a summary part, matching REASONING_ADDED, whereas REASONING_DELTA carries the summary's
  // text. A summary can have several parts, so this event does not mean that reasoning as a whole
  // has ended.
  static constexpr std::string_view REASONING_DONE = "response.reasoning_summary_part.done";
  static constexpr std::string_view REASONING_TEXT = "reasoning_text";
  // Streams the reasoning text itself, separate from the summary events above; merging the two
  // would mix different content.
  static constexpr std::string_view REASONING_TEXT_DELTA = "response.reasoning_text.delta";
  static constexpr std::string_view REASONING_TEXT_DONE = "response.reasoning_text.done";
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view REFUSAL_DELTA = "response.refusal.delta";
  static constexpr std::string_view REFUSAL_DONE = "response.refusal.done";
  // Despite the member's name, the event announces any content part, a refusal included. The type
  // inside its PART object decides which one has started.
  static constexpr std::string_view TEXT_ADDED = "response.content_part.added";
  static constexpr std::string_view TEXT_DELTA = "response.output_text.delta";
  static constexpr std::string_view TEXT_DONE = "response.output_text.done";
  static constexpr std::string_view WEB_SEARCH_CALL = "web_search_call";
};

// Defines terminal statuses on a Responses API `Response` object.
struct ResponseStatus {
  // These are values of the STATUS field and lack the event prefix: "completed" here against
  // "response.completed" in OutputType. Comparing a status with the event constant would never
  // match.
  ResponseStatus() = delete;
  static constexpr std::string_view COMPLETED = "completed";
  static constexpr std::string_view FAILED = "failed";
  static constexpr std::string_view INCOMPLETE = "incomplete";
};

// Defines valid batch statuses in OpenAI.
struct OpenAIBatchStatus {
  // Polling can stop at completed, failed, expired or cancelled. The other four, validating,
  // in_progress, finalizing and cancelling, are passing states, so "cancelling" must not be read
  // as the end.
  OpenAIBatchStatus() = delete;
  static constexpr std::string_view CANCELLED = "cancelled";
  static constexpr std::string_view CANCELLING = "cancelling";
  static constexpr std::string_view COMPLETED = "completed";
  static constexpr std::string_view EXPIRED = "expired";
  static constexpr std::string_view FAILED = "failed";
  static constexpr std::string_view FINALIZING = "finalizing";
  static constexpr std::string_view IN_PROGRESS = "in_progress";
  static constexpr std::string_view VALIDATING = "validating";
};

// Defines the file upload status.
QORV_STRING_ENUM(FileUploadStatus, IN_PROGRESS, "in_progress", COMPLETED, "completed", FAILED,
                 "failed", CANCELLED, "cancelled");

}  // namespace qorv_inference::lm_invoker::schema::openai
