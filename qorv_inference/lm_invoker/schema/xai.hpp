// Defines the schema for xAI language models: the keys, input types and search types that the
// xAI invoker and its file namespace read and write.
//
//   config[std::string(qorv_inference::lm_invoker::schema::xai::Key::INCLUDE)] = {qorv_inference::lm_invoker::schema::xai::InputType::CODE_EXECUTION_CALL_OUTPUT};
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::xai {

// Defines valid keys in xAI.
struct Key {
  // Some spellings match the OpenAI vocabularies and others do not, so take xAI names from this
  // struct and do not assume that a constant from another provider's Key fits.
  Key() = delete;
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view CHANNEL_OPTIONS = "channel_options";
  // Longer than the "cached_tokens" of the Chat Completions vocabulary. A usage reader written for
  // that spelling would not find this count.
  static constexpr std::string_view CACHED_PROMPT_TEXT_TOKENS = "cached_prompt_text_tokens";
  static constexpr std::string_view CITATIONS = "citations";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view COMPLETION_TOKENS = "completion_tokens";
  static constexpr std::string_view CREATED_AT = "created_at";
  static constexpr std::string_view DELETED = "deleted";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view FILENAME = "filename";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IMAGE_FORMAT = "image_format";
  static constexpr std::string_view INCLUDE = "include";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view PROMPT_TOKENS = "prompt_tokens";
  static constexpr std::string_view REASONING_CONTENT = "reasoning_content";
  // One flat name, unlike the Responses vocabulary, where "effort" is nested in a "reasoning"
  // object.
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  static constexpr std::string_view REASONING_TOKENS = "reasoning_tokens";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view SEARCH_PARAMETERS = "search_parameters";
  static constexpr std::string_view SEARCH_TYPE = "search_type";
  static constexpr std::string_view SIZE = "size";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TOOL_CALLS = "tool_calls";
  // Distinct from TOOL_CALLS: the calls are what the model asks for, the outputs are what running
  // them gave.
  static constexpr std::string_view TOOL_OUTPUTS = "tool_outputs";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  // Singular and not interchangeable with CITATIONS, which is a separate member name.
  static constexpr std::string_view URL_CITATION = "url_citation";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view STDOUT = "stdout";
  // Kept apart from STDOUT, so error text from a run can be told from its normal output.
  static constexpr std::string_view STDERR = "stderr";
};

// Defines valid input types in xAI.
struct InputType {
  // The two values serve different fields: CODE_EXECUTION_CALL_OUTPUT is an entry for the
  // Key::INCLUDE list, whereas "input_file" is a type tag.
  InputType() = delete;
  static constexpr std::string_view CODE_EXECUTION_CALL_OUTPUT = "code_execution_call_output";
  static constexpr std::string_view INPUT_FILE = "input_file";
};

// Defines valid search types in xAI.
struct SearchType {
  // Both strings carry the "_search" suffix, so compare the full value; a bare "web" or "x" does
  // not match.
  SearchType() = delete;
  static constexpr std::string_view WEB_SEARCH = "web_search";
  static constexpr std::string_view X_SEARCH = "x_search";
};

}  // namespace qorv_inference::lm_invoker::schema::xai
