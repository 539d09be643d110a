/*
 * Runs language-model calls through a LangChain chat model that is either handed in or loaded from
 * a class path. Construction settles the model and its id first; _build_config then derives the
 * runnable from _plain_model by binding tools or wrapping it for a schema. A call turns JSON
 * messages into typed ones and either awaits one answer or drives a stream, and both routes use
 * _process_output to build the result. Configuration and output processing test for a schema with
 * the same helper, so they agree on which shape of answer to expect.
 */
#include "qorv_inference/lm_invoker/langchain_lm_invoker.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/lm_invoker/langchain/stream.hpp"
#include "qorv_inference/lm_invoker/schema/langchain.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Task;
using ::qorv_inference::schema::LMOutput;
using ::qorv_inference::schema::Message;
using ::qorv_inference::schema::MessageRole;
namespace lc = ::qorv_inference::utils::langchain;
namespace lc_wire = lm_invoker::schema::langchain;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace langchain_impl {

// An empty text counts as absent, so a class path of "" is refused like one that was never set.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// A null or empty mapping counts as no schema, while a record type counts even if its own JSON
// schema is empty. _build_config and _process_output both depend on this answer: if they differed,
// a plain message would be read as a structured result.
bool has_schema(const std::optional<::qorv_inference::schema::ResponseSchema>& schema) {
  if (!schema) return false;
  if (const auto* mapping = std::get_if<Json>(&*schema)) {
    return !mapping->is_null() && !mapping->empty();
  }
  return true;
}

// Call it only for a schema that is present; whatever is not a record type must be the JSON
// alternative, or std::get throws.
Json schema_json(const ::qorv_inference::schema::ResponseSchema& schema) {
  if (const auto* record = std::get_if<::qorv_inference::schema::RecordType>(&schema)) {
    return record->json_schema;
  }
  return std::get<Json>(schema);
}

// Gives none, not 0, for a missing or non-numeric entry, so an unreported count stays distinct
// from a reported zero.
std::optional<std::int64_t> count(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return std::nullopt;
  const auto it = mapping.find(key);
  if (it == mapping.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Falls back to an empty object, so that count finds nothing in it and gives none. The usage must
// already be known to be an object, which _process_analytics checks first.
Json details(const Json& usage, std::string_view key) {
  const auto it = usage.find(key);
  return it != usage.end() && it->is_object() ? *it : Json::object();
}

// A ChatStream as the stream driver's source: each chunk in its data form.
class ChunkSource {
 public:
  explicit ChunkSource(std::unique_ptr<lc::ChatStream> stream) : stream_(std::move(stream)) {}
  // The end of the chat stream is passed on as none; a chunk without text is still a chunk and
  // does not end the stream.
  Task<std::optional<Json>> next() {
    std::optional<lc::AIMessage> chunk = co_await stream_->next();
    if (!chunk) co_return std::nullopt;
    co_return lc::ai_message_to_json(*chunk);
  }

 private:
  std::unique_ptr<lc::ChatStream> stream_;
};

}  // namespace langchain_impl

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::pair<MessageRole, std::string>>& MESSAGE_CLASS_MAP() {
  static const std::vector<std::pair<MessageRole, std::string>> map = {
      {MessageRole::SYSTEM, "SystemMessage"},
      {MessageRole::USER, "HumanMessage"},
      {MessageRole::ASSISTANT, "AIMessage"}};
  return map;
}

// ---- construction ----

LangChainLMInvoker::Prepared LangChainLMInvoker::prepare(Options& options) {
  // A model alone is enough, but the class path and the name count only together: a path with an
  // empty name throws here, before anything is loaded.
  if (!options.model && !(langchain_impl::given(options.model_class_path) &&
                          langchain_impl::given(options.model_name))) {
    throw qorv_core::ValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided.");
  }
  // A JSON null passes as if no keywords were given; a list or a text is refused, even when a
  // ready model makes the keywords unused.
  if (options.model_kwargs && !options.model_kwargs->is_null() &&
      !options.model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping, not " +
                               qorv_core::json_type_name(*options.model_kwargs));
  }
  const qorv_core::RetryConfig retry = exceptions::build_retry_config(options.retry_config);
  // Works on a copy, so the caller's options keep their own keywords.
  Json kwargs = options.model_kwargs && options.model_kwargs->is_object() ? *options.model_kwargs
                                                                          : Json::object();
  // Written after the copy so that it replaces a caller's entry: with a retry time-out of 30, a
  // given "timeout" of 5 becomes 30. Without a time-out the key is still written, as null.
  kwargs[lc_wire::Key::TIMEOUT] = retry.timeout ? Json(*retry.timeout) : Json(nullptr);
  // Retrying inside the model as well would multiply the attempts: three by the model within each
  // of three by the invoker could make nine requests.
  kwargs[lc_wire::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  Prepared prepared;
  // A given model wins, and the keywords prepared above are then not used.
  if (options.model) {
    prepared.first = options.model;
  } else {
    std::shared_ptr<utils::LangChainModel> built = utils::load_langchain_model(
        *options.model_class_path, *options.model_name, qorv_core::Kwargs::from_json(kwargs));
    // The loader returns the general model type, so the cast checks that the class is a chat
    // model; a null result becomes the TypeError below.
    prepared.first = std::dynamic_pointer_cast<lc::BaseChatModel>(built);
    if (!prepared.first) {
      throw qorv_core::TypeError("The class " + *options.model_class_path +
                                 " is not a LangChain chat-model class.");
    }
  }
  const Json data = utils::parse_model_data(*prepared.first);
  prepared.second.provider = ::qorv_inference::schema::ModelProvider::LANGCHAIN;
  // A name that is not text is kept in its JSON form, so a null name becomes the text "null". The
  // path has no such fallback and must be text.
  prepared.second.name =
      data["name"].is_string() ? data["name"].get<std::string>() : data["name"].dump();
  prepared.second.path = data["path"].get<std::string>();
  return prepared;
}

// The options parameter lives until the delegated constructor returns, so the reference passed to
// that constructor stays valid throughout.
LangChainLMInvoker::LangChainLMInvoker(Options options)
    : LangChainLMInvoker(options, prepare(options)) {}

// The two moves take different halves of the pair: the id goes to the base, which is initialized
// first, and the model goes to the member afterwards.
LangChainLMInvoker::LangChainLMInvoker(Options& options, Prepared prepared)
    : BaseLMInvoker(base_lm_invoker_options(std::move(prepared.second), options)),
      _plain_model(std::move(prepared.first)) {
  _supported_attachments = {::qorv_inference::schema::AttachmentType::IMAGE};
  // Comes last because _build_config reads _plain_model, which must be set before anything can
  // configure the invoker.
  finish_construction();
}

LangChainLMInvoker::~LangChainLMInvoker() = default;

// ---- configuration ----

void LangChainLMInvoker::_build_config() {
  // Checked before any member is changed, so a refused combination leaves the earlier runnable in
  // place. The branches below either bind tools or wrap for a schema, never both.
  if (langchain_impl::has_schema(response_schema) && !tools.empty()) {
    throw qorv_core::ValueError("The `response_schema` parameter is not compatible with `tools`.");
  }
  _builtin_config = Json::object();
  std::vector<lc::LangChainTool> formatted;
  for (const qorv_core::Tool& tool : tools) formatted.push_back(_format_tool(tool));
  // Always from the plain model, so bindings never stack.
  if (!formatted.empty()) {
    model = _plain_model->bind_tools(std::move(formatted));
  } else if (langchain_impl::has_schema(response_schema)) {
    // Keeping the raw message beside the parsed value is what lets _process_output still read
    // usage and finish details from a structured answer.
    model = _plain_model->with_structured_output(langchain_impl::schema_json(*response_schema),
                                                 /*include_raw=*/true);
  } else {
    model = _plain_model;
  }
}

lc::LangChainTool LangChainLMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  lc::LangChainTool out;
  out.name = tool.name();
  out.description = tool.description();
  out.args_schema = tool.input_schema();
  // The tool is captured by value, so the function stays usable after the invoker's tool list is
  // replaced.
  out.func = [tool](Json args) { return tool.invoke(std::move(args)); };
  return out;
}

// ---- model call ----

Task<LMOutput> LangChainLMInvoker::_invoke(Json messages, const Json& config,
                                           OutputTransformerChain* streamer, bool stream) {
  // Read once: a reconfiguration reaches only calls that start after it.
  std::shared_ptr<lc::ChatRunnable> runnable = model;
  std::vector<lc::BaseMessage> formatted;
  // Reads back the JSON form that _format_messages writes, one typed message for each item and in
  // the same order.
  for (const Json& item : messages) formatted.push_back(lc::message_from_json(item));
  // The streamer is dereferenced only on this branch, so it must not be null for a streamed call
  // but may be for a standard one.
  if (stream) {
    co_return co_await _invoke_streaming(std::move(runnable), std::move(formatted), config,
                                         *streamer);
  }
  Json kwargs = config.is_object() ? config : Json::object();
  lc::RunnableOutput result = co_await runnable->ainvoke(std::move(formatted), std::move(kwargs));
  co_return _process_output(result);
}

// The source turns chunks into JSON, the assembler puts them together and drive_stream runs both
// against the streamer. Source and assembler live in this coroutine's frame and stay valid while
// it is suspended. The assembler's callback holds this, so the invoker must outlive the call.
Task<LMOutput> LangChainLMInvoker::_invoke_streaming(std::shared_ptr<lc::ChatRunnable> runnable,
                                                     std::vector<lc::BaseMessage> messages,
                                                     const Json& config,
                                                     OutputTransformerChain& streamer) {
  Json kwargs = Json::object();
  // Asks the model to report token usage while streaming; a message without it leaves the output's
  // usage unset.
  kwargs["stream_usage"] = true;
  // The call's own entries after it: a configuration that sets "stream_usage" wins.
  if (config.is_object()) {
    for (auto it = config.begin(); it != config.end(); ++it) kwargs[it.key()] = *it;
  }
  langchain_impl::ChunkSource source(runnable->astream(std::move(messages), std::move(kwargs)));
  // A streamed message goes through the same processing as a standard answer, so text, tool calls
  // and usage follow the same rules.
  langchain::LangChainStreamAssembler assembler(
      [this](const lc::AIMessage& message) { return _process_output(lc::RunnableOutput(message)); });
  co_return co_await drive_stream(source, assembler, streamer);
}

// Picks the message to read from the answer's shape, then adds tool calls and analytics from it.
// The message pointer refers into the result and must not outlive it.
LMOutput LangChainLMInvoker::_process_output(const lc::RunnableOutput& result) const {
  LMOutput output;
  const lc::AIMessage* ai_message = nullptr;
  if (langchain_impl::has_schema(response_schema)) {
    const auto* structured = std::get_if<lc::StructuredResult>(&result);
    if (structured == nullptr) {
      throw qorv_core::TypeError(
          "The structured-output model answered with a message instead of a mapping with "
          "\"raw\" and \"parsed\".");
    }
    // A null parsed value is an error and not an empty structured output, so callers never receive
    // a structured entry without a value.
    if (structured->parsed.is_null()) {
      throw qorv_core::ValueError("The structured output is missing: the model's answer under "
                                  "\"parsed\" is none.");
    }
    output.add_structured(
        std::vector<::qorv_inference::schema::StructuredOutput>{
            _extract_structured_output(structured->parsed)});
    ai_message = &structured->raw;
  } else {
    ai_message = std::get_if<lc::AIMessage>(&result);
    // Without a schema, a model that still answers with a raw and parsed pair is accepted, and
    // only its raw message is used.
    if (ai_message == nullptr) ai_message = &std::get<lc::StructuredResult>(result).raw;
    // Text parts of a list content become one text, as the streamed events carry it.
    std::string text = lc::content_text(ai_message->content);
    // An empty text adds no entry, so an answer made only of tool calls holds no blank text.
    if (!text.empty()) output.add_text(std::move(text));
  }
  // Calls are read only when tools are configured; a null or empty call list is passed over
  // without error.
  if (!tools.empty() && ai_message->tool_calls.is_array() && !ai_message->tool_calls.empty()) {
    output.add_tool_call(_extract_tool_calls(*ai_message));
  }
  _process_analytics(*ai_message, output);
  return output;
}

std::vector<::qorv_inference::schema::ToolCall> LangChainLMInvoker::_extract_tool_calls(
    const lc::AIMessage& ai_message) {
  std::vector<::qorv_inference::schema::ToolCall> calls;
  for (const Json& call : ai_message.tool_calls) {
    // The keys are checked in this order and the first missing one is named in a KeyError. An item
    // that is not an object therefore reports the id.
    for (std::string_view key : {lc_wire::Key::ID, lc_wire::Key::NAME, lc_wire::Key::ARGS}) {
      if (!call.is_object() || !call.contains(key)) {
        throw qorv_core::KeyError("'" + std::string(key) + "'");
      }
    }
    ::qorv_inference::schema::ToolCall out;
    // The key must exist, but its value may be null or another type; the id, like the name below,
    // then becomes an empty text.
    out.id = call[lc_wire::Key::ID].is_string() ? call[lc_wire::Key::ID].get<std::string>() : "";
    out.name =
        call[lc_wire::Key::NAME].is_string() ? call[lc_wire::Key::NAME].get<std::string>() : "";
    const Json& args = call[lc_wire::Key::ARGS];
    // Arguments may arrive as JSON text or as data: the text {"a": 1} is parsed into an object
    // with a = 1, while an object is taken as it is.
    out.args = args.is_string() ? Json::parse(args.get<std::string>()) : args;
    calls.push_back(std::move(out));
  }
  return calls;
}

void LangChainLMInvoker::_process_analytics(const lc::AIMessage& ai_message,
                                            LMOutput& output) const {
  // A message without usage gives no usage rather than a failure.
  if (ai_message.usage_metadata && ai_message.usage_metadata->is_object()) {
    const Json& usage = *ai_message.usage_metadata;
    const Json input_details = langchain_impl::details(usage, lc_wire::Key::INPUT_TOKEN_DETAILS);
    const Json output_details =
        langchain_impl::details(usage, lc_wire::Key::OUTPUT_TOKEN_DETAILS);
    // Each count is passed on its own, with none where it was not reported: input 100, output 20
    // and cache read 40 arrive as 100, 20, 40, none, none.
    output.token_usage = ::qorv_inference::schema::TokenUsage::from_token_details(
        langchain_impl::count(usage, lc_wire::Key::INPUT_TOKENS),
        langchain_impl::count(usage, lc_wire::Key::OUTPUT_TOKENS),
        langchain_impl::count(input_details, lc_wire::Key::CACHE_READ),
        langchain_impl::count(input_details, lc_wire::Key::CACHE_CREATION),
        langchain_impl::count(output_details, lc_wire::Key::REASONING));
  }
  Json finish = Json::object();
  const auto it = ai_message.response_metadata.is_object()
                      ? ai_message.response_metadata.find(lc_wire::Key::FINISH_REASON)
                      : ai_message.response_metadata.end();
  // The key is always written, with null when the metadata is not an object or gives no reason, so
  // readers can look it up without a test.
  finish[lc_wire::Key::FINISH_REASON] =
      ai_message.response_metadata.is_object() && it != ai_message.response_metadata.end()
          ? *it
          : Json(nullptr);
  output.finish_details = std::move(finish);
}

// ---- message formatting ----

Json LangChainLMInvoker::_format_messages(const std::vector<Message>& messages) const {
  // One message usually gives one LangChain message, but tool results give one each: a message
  // holding two results adds two entries.
  Json out = Json::array();
  for (const Message& message : messages) {
    // Every content first, so one without a LangChain form fails the whole formatting.
    std::vector<Json> parts;
    // Starts true and is cleared by the first content that is not a tool result. A message with no
    // contents keeps it true and adds nothing to the output.
    bool all_results = true;
    bool any_call = false;
    for (const auto& content : message.contents) {
      parts.push_back(_parse_content(content));
      all_results = all_results && std::holds_alternative<::qorv_inference::schema::ToolResult>(content);
      any_call = any_call || std::holds_alternative<::qorv_inference::schema::ToolCall>(content);
    }
    if (all_results) {
      // _parse_tool_result yields whole messages rather than content parts, so they go straight
      // into the list.
      for (Json& part : parts) out.push_back(std::move(part));
      continue;
    }
    if (any_call) {
      // One tool call makes the whole message an AI message, whatever its role, because calls
      // travel in a field of their own beside the content. Only text and tool-call parts are
      // carried over.
      lc::AIMessage ai;
      ai.content = Json::array();
      for (Json& part : parts) {
        const std::string type = part.value(std::string(lc_wire::Key::TYPE), std::string());
        if (type == lc_wire::InputType::TEXT) ai.content.push_back(part);
        if (type == lc_wire::InputType::TOOL_CALL) ai.tool_calls.push_back(part);
      }
      out.push_back(lc::message_to_json(lc::BaseMessage(std::move(ai))));
      continue;
    }
    Json content = Json::array();
    for (Json& part : parts) content.push_back(std::move(part));
    // The content stays a list even for a single text, so each role gets the same shape.
    switch (message.role) {
      case MessageRole::SYSTEM:
        out.push_back(lc::message_to_json(lc::SystemMessage{std::move(content)}));
        break;
      case MessageRole::USER:
        out.push_back(lc::message_to_json(lc::HumanMessage{std::move(content)}));
        break;
      case MessageRole::ASSISTANT: {
        lc::AIMessage ai;
        ai.content = std::move(content);
        out.push_back(lc::message_to_json(lc::BaseMessage(std::move(ai))));
        break;
      }
    }
  }
  return out;
}

Json LangChainLMInvoker::_parse_attachment(
    const ::qorv_inference::schema::AttachmentPtr& content) const {
  Json url = Json::object();
  // The image travels inside the message as a data URL, so the model needs no access to the
  // original location.
  url[lc_wire::Key::URL] = content->to_data_url();
  Json part = Json::object();
  part[lc_wire::Key::TYPE] = lc_wire::InputType::IMAGE_URL;
  part[lc_wire::Key::IMAGE_URL] = std::move(url);
  return part;
}

// Writes the keys that _extract_tool_calls reads, so a call from an earlier answer can be sent
// back in a later request. The type entry is what _format_messages uses to sort it out of the
// content.
Json LangChainLMInvoker::_parse_tool_call(const ::qorv_inference::schema::ToolCall& content) const {
  Json part = Json::object();
  part[lc_wire::Key::TYPE] = lc_wire::InputType::TOOL_CALL;
  part[lc_wire::Key::ID] = content.id;
  part[lc_wire::Key::NAME] = content.name;
  part[lc_wire::Key::ARGS] = content.args;
  return part;
}

Json LangChainLMInvoker::_parse_tool_result(
    const ::qorv_inference::schema::ToolResult& content) const {
  // The id ties the result to the call it answers and must be the one the model gave.
  return lc::message_to_json(lc::ToolMessage{Json(content.output), content.id});
}

// The type entry matters beyond the model: _format_messages uses it to keep text that stands
// beside a tool call.
Json LangChainLMInvoker::_parse_text(const std::string& content, const Json& /*kwargs*/) const {
  Json part = Json::object();
  part[lc_wire::Key::TYPE] = lc_wire::InputType::TEXT;
  part[lc_wire::Key::TEXT] = content;
  return part;
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

// Overridden here so that copy_of receives the concrete class; in the base class, *this would have
// the base type.
std::shared_ptr<BaseLMInvoker> LangChainLMInvoker::_copy() const { return copy_of(*this); }

}  // namespace qorv_inference::lm_invoker
