// The LangChain chat-model interface as C++ code meets it: the message kinds, the chunks a
// stream yields and how they add up, and the calls a chat model offers (invoke, stream, bind
// tools, wrap for structured output). A chat-model class registered by class path
// (qorv_inference/utils/langchain.hpp) implements BaseChatModel.
//
//   namespace lc = qorv_inference::utils::langchain;
//   std::vector<lc::BaseMessage> messages = {lc::HumanMessage{lc::text_parts("Hello")}};
//   lc::RunnableOutput out = co_await model->ainvoke(messages, qorv_core::Json::object());
//   auto stream = model->astream(messages, qorv_core::Json{{"stream_usage", true}});
//   std::optional<lc::AIMessage> total;
//   while (auto chunk = co_await stream->next()) total = total ? *total + *chunk : *chunk;
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/utils/langchain.hpp"

namespace qorv_inference::utils::langchain {

// Content is a text or a list of parts ({"type": "text", "text": ...}, {"type": "image_url",
// "image_url": {"url": ...}}, {"type": "tool_call", ...}).
// The defaults are built out of line: Json::array() and the type tag's constructor would be
// instantiated in every including unit.
struct SystemMessage {
  qorv_core::Json content = qorv_core::empty_json_array();
};
struct HumanMessage {
  qorv_core::Json content = qorv_core::empty_json_array();
};
// An answer, or one chunk of a streamed answer.
struct AIMessage {
  qorv_core::Json content = qorv_core::empty_json_string();
  // Whole calls: {"id", "name", "args"} with "args" a mapping or a JSON text.
  qorv_core::Json tool_calls = qorv_core::empty_json_array();
  // Streamed fragments: {"index", "id", "name", "args"} with "args" a piece of JSON text.
  qorv_core::Json tool_call_chunks = qorv_core::empty_json_array();
  // {"input_tokens", "output_tokens", "total_tokens", "input_token_details",
  // "output_token_details"}; none when the model reported no usage.
  std::optional<qorv_core::Json> usage_metadata = std::nullopt;
  qorv_core::Json response_metadata = qorv_core::empty_json_object();

  // Chunk addition: texts concatenated (adjacent text parts of list contents joined); tool-call
  // fragments joined by "index" (id and name from the first, argument text appended); whole
  // tool calls appended; usage summed per key, details included; response metadata merged,
  // the later non-null value winning (so the last "finish_reason").
  AIMessage operator+(const AIMessage& other) const;
  // The joined fragments as whole calls appended to `tool_calls` (an empty argument text
  // reads as "{}"); the fragments are cleared.
  void read_tool_call_chunks();
};
struct ToolMessage {
  qorv_core::Json content = qorv_core::empty_json_string();
  std::string tool_call_id{};
};
using BaseMessage = std::variant<SystemMessage, HumanMessage, AIMessage, ToolMessage>;

// The data form ({"type": "system" | "human" | "ai" | "tool", ...}), and back (ValueError for
// an unknown "type").
qorv_core::Json message_to_json(const BaseMessage& message);
BaseMessage message_from_json(const qorv_core::Json& data);
qorv_core::Json ai_message_to_json(const AIMessage& message);
AIMessage ai_message_from_json(const qorv_core::Json& data);

// One text part list: [{"type": "text", "text": text}].
qorv_core::Json text_parts(std::string text);
// The text of a content: the text itself, or its text parts joined with nothing between.
std::string content_text(const qorv_core::Json& content);

// LangChain's tool class: describes a tool to the model; the model never runs it.
struct LangChainTool {
  std::string name{};
  std::string description{};
  qorv_core::Json args_schema = qorv_core::empty_json_object();
  qorv_core::Tool::Function func{};
};

// What a structured-output runnable built with include_raw answers: {"raw": the AI message,
// "parsed": the value}; `parsed` null when the answer could not be parsed.
struct StructuredResult {
  AIMessage raw{};
  qorv_core::Json parsed = qorv_core::null_json();
};
using RunnableOutput = std::variant<AIMessage, StructuredResult>;

// The chunks of one streamed answer; none at the end. Destroying it ends the stream.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  virtual qorv_core::Task<std::optional<AIMessage>> next() = 0;
};

// Chunks already at hand, in order.
class ChunkListStream : public ChatStream {
 public:
  explicit ChunkListStream(std::vector<AIMessage> chunks) : chunks_(std::move(chunks)) {}
  qorv_core::Task<std::optional<AIMessage>> next() override;

 private:
  std::vector<AIMessage> chunks_;
  std::size_t at_ = 0;
};

// What is invoked: a chat model, a model bound to tools, or one wrapped for structured output.
// `kwargs` are the call's keyword arguments (a mapping); astream's include "stream_usage".
class ChatRunnable {
 public:
  virtual ~ChatRunnable() = default;
  virtual qorv_core::Task<RunnableOutput> ainvoke(std::vector<BaseMessage> messages,
                                                  qorv_core::Json kwargs) = 0;
  virtual std::unique_ptr<ChatStream> astream(std::vector<BaseMessage> messages,
                                              qorv_core::Json kwargs) = 0;
};

// LangChain's BaseChatModel.
class BaseChatModel : public LangChainModel, public ChatRunnable {
 public:
  // The model bound to `tools`; the model itself is unchanged.
  virtual std::shared_ptr<ChatRunnable> bind_tools(std::vector<LangChainTool> tools) = 0;
  // The model wrapped to answer in the JSON schema `schema`; with `include_raw` the runnable
  // answers with a StructuredResult.
  virtual std::shared_ptr<ChatRunnable> with_structured_output(qorv_core::Json schema,
                                                               bool include_raw) = 0;
};

}  // namespace qorv_inference::utils::langchain
