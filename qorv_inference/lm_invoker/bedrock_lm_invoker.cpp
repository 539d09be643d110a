/*
 * Runs language model calls against Bedrock's Converse and ConverseStream operations. The
 * constructor turns the options into a shared HTTP client and a client factory, and each call
 * makes its own runtime client from that factory and closes it on success and failure alike.
 * _build_config prepares the tool part of the configuration, and _request_params joins a
 * configuration with the model id and messages. A standard answer is checked and then mapped
 * whole, while a stream goes event by event through a StreamAssembler. The other overrides turn
 * messages and their contents into request JSON.
 */
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qorv_clients/aws/bedrock_runtime.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/exceptions/invalid_answer.hpp"
#include "qorv_inference/lm_invoker/bedrock/format.hpp"
#include "qorv_inference/lm_invoker/bedrock/stream.hpp"
#include "qorv_inference/lm_invoker/schema/bedrock.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/json/release.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Task;
using ::qorv_inference::schema::LMOutput;
using ::qorv_inference::schema::Message;
namespace wire = lm_invoker::schema::bedrock;
namespace runtime = qorv_clients::aws::bedrock_runtime;

namespace {

constexpr const char* SERVICE_NAME = "bedrock-runtime";

// A null or empty JSON mapping counts as no schema; a schema held as any other alternative counts
// as one. _build_config and _output_settings both ask here, so the forced tool is sent exactly
// when a tool use is read as structured output.
bool has_schema(const std::optional<::qorv_inference::schema::ResponseSchema>& schema) {
  if (!schema) return false;
  if (const auto* mapping = std::get_if<Json>(&*schema)) {
    return !mapping->is_null() && !mapping->empty();
  }
  return true;
}

// One client for one call, closed when `call(client, output)` ends, also by failure. A 200 that
// is no answer (not JSON, or not the API's shape) is the invalid-response error of `invoker`,
// which no retry sends again.
template <typename F>
Task<LMOutput> with_call_client(const runtime::ClientFactory& clients, const BaseLMInvoker& invoker,
                                F call) {
  // `clients` and `invoker` are held by reference across suspensions and must outlive the task.
  // `call` is a by-value parameter, so this frame keeps its captures alive while the coroutine it
  // returned is running.
  runtime::Client client(clients);
  std::exception_ptr failure;
  // Made by the call at its end: the frames a stream holds for its whole life keep only this
  // pointer, none the room of an output.
  std::unique_ptr<LMOutput> output;
  try {
    co_await call(client, output);
  } catch (...) {
    // A catch handler cannot contain co_await, so the exception is carried out of it, the client
    // is closed, and only then is the failure rethrown.
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) {
    std::rethrow_exception(exceptions::as_invalid_answer(std::move(failure), invoker.class_name()));
  }
  // `call` has to fill `output` whenever it returns without throwing.
  co_return std::move(*output);
}

// The stream's payloads with their type read beside them: no mapping is made per event.
struct Payloads {
  runtime::ConverseStream& events;
  Task<std::optional<Json>> next() { return events.next_payload(); }
};

// Gives drive_stream_into the feed and finish it calls. The type comes from the stream and not
// from the payload, so a payload must be fed before the next one is fetched.
struct TypedAssembler {
  const runtime::ConverseStream& events;
  bedrock::StreamAssembler& assembler;
  void feed(Json& payload, StreamStep& step) { assembler.feed(events.event_type(), payload, step); }
  LMOutput finish() { return assembler.finish(); }
};

}  // namespace

// ---- construction ----

BaseLMInvokerOptions BedrockLMInvoker::prepare(Options& options) {
  ::qorv_inference::schema::ModelId id;
  // Runs while the base is being initialised, before this class's members exist. The constructor
  // body still needs the region, the keys and `model_kwargs` from the same options afterwards.
  id.provider = ::qorv_inference::schema::ModelProvider::BEDROCK;
  id.name = options.model_name;
  return base_lm_invoker_options(std::move(id), options);
}

BedrockLMInvoker::BedrockLMInvoker(Options options) : BaseLMInvoker(prepare(options)) {
  _supported_attachments = {::qorv_inference::schema::AttachmentType::DOCUMENT,
                            ::qorv_inference::schema::AttachmentType::IMAGE,
                            ::qorv_inference::schema::AttachmentType::VIDEO};
  // Tools and schema are checked here, before anything of the AWS layer.
  finish_construction();

  qorv_core::check_optional_packages("aioboto3", {.extras = "bedrock"});

  // A copy: invokers built from one mapping never share a region.
  Json kwargs = options.model_kwargs && options.model_kwargs->is_object() ? *options.model_kwargs
                                                                          : Json::object();
  // Written after the caller's entries are copied, so these two win over entries of the same name
  // in `model_kwargs`.
  kwargs["service_name"] = SERVICE_NAME;
  kwargs["region_name"] = options.region_name;
  // The access keys are moved out of `options` here; nothing below may read them from there.
  client_kwargs_ = utils::AwsClientKwargs(std::move(kwargs), std::move(options.access_key_id),
                                          std::move(options.secret_access_key));
  qorv_support::http::ClientOptions http_options;
  http_options.timeout = std::nullopt;  // each request carries its client's own
  http_ = std::make_shared<qorv_support::http::Client>(std::move(http_options));
  runtime::ClientOptions call_options = client_kwargs_.client_options();
  // Has to be set before the options move into the factory, so that the clients made for the calls
  // share this one HTTP client.
  call_options.http_client = http_;
  clients_ = std::make_shared<const runtime::ClientFactory>(std::move(call_options));
}

BedrockLMInvoker::~BedrockLMInvoker() = default;

// ---- request configuration ----

void BedrockLMInvoker::_build_config() {
  // A schema is itself sent as a tool the model must use, in the same toolConfig. With function
  // tools beside it, a tool use in the answer could not be told from the structured output.
  if (has_schema(response_schema) && !tools.empty()) {
    throw qorv_core::ValueError("The `response_schema` parameter is not compatible with `tools`.");
  }
  Json config = Json::object();
  Json specs = Json::array();
  for (const qorv_core::Tool& tool : tools) specs.push_back(_format_tool(tool));
  // Without tools the key is left out altogether and not sent as an empty list.
  if (!specs.empty()) {
    Json tool_config = Json::object();
    tool_config[wire::Key::TOOLS] = std::move(specs);
    config[wire::Key::TOOL_CONFIG] = std::move(tool_config);
  }
  if (has_schema(response_schema)) {
    const qorv_core::Tool tool = _create_response_schema_tool(*response_schema);
    Json named = Json::object();
    // The name comes from the same tool object as the spec below, so the forced choice always
    // points at the one tool in the list.
    named[wire::Key::NAME] = tool.name();
    Json choice = Json::object();
    choice[wire::Key::TOOL] = std::move(named);
    Json tool_config = Json::object();
    tool_config[wire::Key::TOOLS] = Json::array({_format_tool(tool)});
    tool_config[wire::Key::TOOL_CHOICE] = std::move(choice);
    config[wire::Key::TOOL_CONFIG] = std::move(tool_config);
  }
  // Replaced whole and only at the end: tools removed since the last build do not linger, and a
  // throw above leaves the previous configuration in place.
  _builtin_config = std::move(config);
}

// Gives `{"toolSpec": {"name", "description", "inputSchema": {"json": ...}}}`; Converse expects
// the JSON schema under that extra "json" level.
Json BedrockLMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  Json schema = Json::object();
  schema[wire::Key::JSON] = tool.input_schema();
  Json spec = Json::object();
  spec[wire::Key::NAME] = tool.name();
  spec[wire::Key::DESCRIPTION] = tool.description();
  spec[wire::Key::INPUT_SCHEMA] = std::move(schema);
  Json out = Json::object();
  out[wire::Key::TOOL_SPEC] = std::move(spec);
  return out;
}

// ---- model call ----

Json BedrockLMInvoker::_request_params(Json messages, const Json& config) const {
  Json params = Json::object();
  params["modelId"] = model_name().value_or("");
  params["messages"] = std::move(messages);
  // Copied last, so a configuration key named "modelId" or "messages" would replace the value set
  // above.
  for (auto it = config.begin(); it != config.end(); ++it) params[it.key()] = it.value();
  return params;
}

bedrock::OutputSettings BedrockLMInvoker::_output_settings() const {
  bedrock::OutputSettings settings;
  if (!has_schema(response_schema)) return settings;
  // Captures the bare `this`, so the settings must not outlive the invoker. Without a schema the
  // function stays empty, and process_tool_call then adds ordinary tool calls.
  settings.structured = [this](const Json& input) { return _extract_structured_output(input); };
  return settings;
}

Task<LMOutput> BedrockLMInvoker::_invoke(Json messages, const Json& config,
                                         OutputTransformerChain* streamer, bool stream) {
  // No frame of its own: a stream holds the frames of its call chain for its whole life. The
  // call's client frame turns an answer that is none into the invalid-response error.
  if (stream) return _invoke_streaming(std::move(messages), config, *streamer);
  return _invoke_standard(std::move(messages), config);
}

Task<LMOutput> BedrockLMInvoker::_invoke_standard(Json messages, const Json& config) {
  Json params = _request_params(std::move(messages), config);
  // Capturing `params` by reference works because this function is a coroutine: its frame holds
  // them until the co_await below is done.
  auto call = [this, &params](runtime::Client& client,
                              std::unique_ptr<LMOutput>& output) -> Task<void> {
    Json response = co_await client.converse(std::move(params));
    // Checked before the mapping, so a wrong shape is reported with the whole response attached
    // and not as a KeyError about one key.
    if (std::optional<std::string> fault = bedrock::converse_answer_fault(response)) {
      throw exceptions::invalid_answer(*runtime::error_table().invalid_response_type_name,
                                       std::move(*fault), response);
    }
    output =
        std::make_unique<LMOutput>(bedrock::process_standard_output(response, _output_settings()));
    // Comes last because the mapping reads from `response`. Texts, tool arguments and the stop
    // reason were copied into the output.
    qorv_support::json::release(response);
  };
  LMOutput output = co_await with_call_client(*clients_, *this, std::move(call));
  co_return output;
}

Task<LMOutput> BedrockLMInvoker::_invoke_streaming(Json messages, const Json& config,
                                                   OutputTransformerChain& streamer) {
  // No frame of its own: the block carries the request into the client's call.
  auto call = [params = _request_params(std::move(messages), config), &streamer](
                  runtime::Client& client,
                  std::unique_ptr<LMOutput>& output) mutable -> Task<void> {
    runtime::ConverseStream events = co_await client.converse_stream(std::move(params));
    bedrock::StreamAssembler assembler;
    // Both adapters only refer to `events` and `assembler`, which stay in this coroutine's frame
    // until the stream has been driven to its end.
    Payloads payloads{events};
    TypedAssembler typed{events, assembler};
    co_await drive_stream_into(output, payloads, typed, streamer);
  };
  return with_call_client(*clients_, *this, std::move(call));
}

// ---- message formatting ----

std::pair<std::vector<Message>, Json> BedrockLMInvoker::_handle_system_message(
    std::vector<Message> messages) const {
  auto [rest, system] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  // An empty system text adds no key, so no empty block is sent. Converse takes the system prompt
  // as a request field of its own, hence a configuration entry and not a message.
  if (system && !system->empty()) {
    Json text = Json::object();
    text[wire::Key::TEXT] = *system;
    config[wire::Key::SYSTEM] = Json::array({std::move(text)});
  }
  return {std::move(rest), std::move(config)};
}

Json BedrockLMInvoker::_format_messages(const std::vector<Message>& messages) const {
  Json out = Json::array();
  // Converse wants the results for one assistant turn's tool uses together in the next user
  // message. After merging, the list may hold fewer entries than `messages`.
  for (const Message& message : _merge_adjacent_tool_result_messages(messages)) {
    Json blocks = Json::array();
    for (const auto& content : message.contents) blocks.push_back(_parse_content(content));
    Json entry = Json::object();
    entry[wire::Key::ROLE] = qorv_core::enum_text(message.role);
    entry[wire::Key::CONTENT] = std::move(blocks);
    out.push_back(std::move(entry));
  }
  return out;
}

// The pointer is dereferenced at once, so a null attachment must not reach this override.
Json BedrockLMInvoker::_parse_attachment(
    const ::qorv_inference::schema::AttachmentPtr& content) const {
  return bedrock::parse_attachment(*content);
}

Json BedrockLMInvoker::_parse_tool_call(const ::qorv_inference::schema::ToolCall& content) const {
  return bedrock::parse_tool_call(content);
}

Json BedrockLMInvoker::_parse_tool_result(
    const ::qorv_inference::schema::ToolResult& content) const {
  return bedrock::parse_tool_result(content);
}

// The second argument is ignored: the text block depends on `content` alone.
Json BedrockLMInvoker::_parse_text(const std::string& content, const Json&) const {
  return bedrock::parse_text(content);
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

// `*this` has the type BedrockLMInvoker here, so a class derived from this one needs its own
// override to be copied as itself.
std::shared_ptr<BaseLMInvoker> BedrockLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
