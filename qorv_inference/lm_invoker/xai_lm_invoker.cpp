#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/invalid_answer.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/xai_file_operations.hpp"
#include "qorv_inference/lm_invoker/schema/xai.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/lm_invoker/xai/stream.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/utils/plain_http.hpp"
#include "qorv_support/json/release.hpp"

namespace qorv_inference::lm_invoker {

namespace {

using qorv_core::Json;
using qorv_core::Task;
namespace xai_wire = ::qorv_inference::lm_invoker::schema::xai;
namespace qs = ::qorv_inference::schema;

// What a chat answer and an image answer hold at least one of.
constexpr const char* XAI_RESPONSE_OUTPUTS = "outputs";
constexpr const char* XAI_RESPONSE_IMAGES = "images";

// An answer without one `member` gives the caller nothing: the invalid-response error (of
// status 200, with the answer's beginning), never an empty output.
void xai_require_list(const Json& response, const char* member) {
  const auto it = response.is_object() ? response.find(member) : response.end();
  if (it != response.end() && it->is_array() && !it->empty()) return;
  throw exceptions::invalid_answer(
      "ValueError", "The response holds no `" + std::string(member) + "`.", response);
}

// "image/png" -> "image"; ValueError unless the text splits at "/" into exactly two parts.
std::string xai_top_level_type(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw qorv_core::ValueError("not enough values to unpack (expected 2, got " +
                                std::to_string(slash == std::string::npos ? 1 : 3) + ")");
  }
  return mime_type.substr(0, slash);
}

std::string xai_role_name(qs::MessageRole role) {
  switch (role) {
    case qs::MessageRole::SYSTEM:
      return "ROLE_SYSTEM";
    case qs::MessageRole::ASSISTANT:
      return "ROLE_ASSISTANT";
    default:
      return "ROLE_USER";
  }
}

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// What a gRPC call could never carry, refused before any call (where a retry could not mend
// it): the key and metadata go out as metadata, whose keys are lower-case ASCII letters,
// digits, '-', '_' and '.', and whose values are printable ASCII unless the key ends in
// "-bin". Neither a key nor a value is repeated in the message.
void check_client_params(const Json& params, const std::optional<qorv_core::Secret>& api_key) {
  if (api_key && !printable_ascii(api_key->reveal())) {
    throw qorv_core::ValueError(
        "The `api_key` option holds a character a gRPC metadata value cannot carry.");
  }
  if (const auto host = params.find("api_host"); host != params.end() && host->is_string()) {
    const std::string& text = host->get_ref<const std::string&>();
    if (text.find('@') != std::string::npos) {
      throw qorv_core::ValueError(
          "The `api_host` option must not carry user information (\"user:password@\"); it is "
          "never sent.");
    }
    if (!printable_ascii(text) || text.find(' ') != std::string::npos) {
      throw qorv_core::ValueError("The `api_host` option holds a character a host cannot carry.");
    }
  }
  const auto metadata = params.find("metadata");
  if (metadata == params.end() || !metadata->is_array()) return;
  for (const Json& pair : *metadata) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      continue;  // the client's own reading names a pair of another shape
    }
    const std::string& key = pair[0].get_ref<const std::string&>();
    const bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
    if (!key_ok) {
      throw qorv_core::ValueError(
          "A `metadata` key is no gRPC metadata key: keys are lower-case ASCII letters, digits, "
          "'-', '_' and '.'.");
    }
    if (!key.ends_with("-bin") && !printable_ascii(pair[1].get_ref<const std::string&>())) {
      throw qorv_core::ValueError("The `metadata` value of '" + key +
                                  "' holds a character a gRPC metadata value cannot carry.");
    }
  }
}

// The chat keywords: the model, the messages and the call's configuration.
Json chat_kwargs(const BaseLMInvoker& invoker, Json messages, const Json& config) {
  return xai::chat_keywords(invoker.model_name().value_or(""), std::move(messages), config);
}

// The standard call's answer; the model's name made here, outside the caller's frame.
Task<xai::SdkChatMembers> chat_members_call(const BaseLMInvoker& invoker, xai::SdkClient& client,
                                            Json messages, const Json& config) {
  return client.chat_members_from(invoker.model_name().value_or(""), std::move(messages), config);
}

// The streamed call: its chunk stream and assembler in a frame of their own.
Task<void> stream_output_into(std::unique_ptr<qs::LMOutput>& out, xai::SdkClient& client,
                              Json kwargs, xai::OutputSettings settings,
                              OutputTransformerChain& streamer) {
  std::unique_ptr<xai::SdkChunkStream> chunks = client.chat_stream(std::move(kwargs));
  xai::StreamAssembler assembler(std::move(settings));
  co_await drive_stream_into(out, *chunks, assembler, streamer);
}

}  // namespace

// ---- construction ----

BaseLMInvokerOptions XAILMInvoker::prepare(Options& options) {
  options.retry_config = _build_retry_config(options.retry_config);
  qs::ModelId id;
  id.provider = qs::ModelProvider::XAI;
  id.name = options.model_name;
  return base_lm_invoker_options(std::move(id), options);
}

XAILMInvoker::XAILMInvoker(Options options) : BaseLMInvoker(prepare(options)) {
  // Before the configuration is built: it reads the flag.
  image_generation = options.model_name.find(xai_lm_invoker::IMAGE_GENERATION_MODEL_SUBSTRING) !=
                     std::string::npos;
  _supported_attachments = {qs::AttachmentType::IMAGE, qs::AttachmentType::DOCUMENT};
  _supported_url_attachments = {qs::AttachmentType::IMAGE, qs::AttachmentType::DOCUMENT};
  _supported_native_tools = {qs::NativeToolType::CODE_INTERPRETER,
                             qs::NativeToolType::IMAGE_GENERATION, qs::NativeToolType::WEB_SEARCH};
  finish_construction();

  qorv_core::check_optional_packages("xai_sdk", {.extras = "xai"});

  if (options.model_kwargs && options.model_kwargs->is_object()) {
    client_params_ = *options.model_kwargs;
  }
  // The key travels as a secret, never inside the keywords.
  if (auto it = client_params_.find("api_key"); it != client_params_.end()) {
    if (it->is_string() && !it->get<std::string>().empty()) {
      api_key_ = qorv_core::Secret(it->get<std::string>());
    }
    client_params_.erase(it);
  }
  if (options.api_key && !options.api_key->empty()) api_key_ = std::move(options.api_key);
  check_client_params(client_params_, api_key_);
  const auto& retry = std::get<qorv_core::RetryConfig>(*options.retry_config);
  client_params_[xai_wire::Key::TIMEOUT] = retry.timeout ? Json(*retry.timeout) : Json(nullptr);
  // A plain-text channel carries the key in the clear: say so unless it stays on this machine.
  if (auto insecure = client_params_.find("use_insecure_channel");
      insecure != client_params_.end() && insecure->is_boolean() && insecure->get<bool>()) {
    const std::string host = client_params_.value("api_host", std::string("api.x.ai"));
    utils::warn_if_key_over_plain_http(_logger(), BaseLMInvoker::_model_id.to_log_string(),
                                       "http://" + host, /*has_key=*/true);
  }
  client_params_[xai_wire::Key::CHANNEL_OPTIONS] =
      Json::array({Json::array({std::string(constants::GRPC_ENABLE_RETRIES_KEY),
                                constants::INVOKER_PROPAGATED_MAX_RETRIES})});
}

XAILMInvoker::~XAILMInvoker() = default;

std::unique_ptr<xai::SdkClient> XAILMInvoker::_create_client() const {
  std::shared_ptr<const xai::SdkClientMaker> maker =
      client_maker_.maker.load(std::memory_order_acquire);
  if (!maker) {
    // Two first calls at once may both read the parameters: either maker serves.
    maker = xai::prepare_sdk_client(client_params_, api_key_);
    client_maker_.maker.store(maker, std::memory_order_release);
  }
  return maker->make();
}

std::unique_ptr<operations::file_operations::FileOperations> XAILMInvoker::_make_file() {
  return std::make_unique<operations::file_operations::XAIFileOperations>(*this);
}

bool XAILMInvoker::_has_response_schema() const {
  if (!response_schema) return false;
  if (const auto* mapping = std::get_if<Json>(&*response_schema)) return !mapping->empty();
  return true;
}

// ---- request configuration ----

void XAILMInvoker::_build_config() {
  if (image_generation && !_has_native_tool(qs::NativeToolType::IMAGE_GENERATION)) {
    _logger().warning("%s",
                      "Starting from v0.7, `NativeTool.image_generation()` must be passed to the "
                      "`tools` parameter to enable image generation.");
    native_tools.push_back(qs::NativeTool::image_generation());
  }
  if (_has_response_schema() && (!tools.empty() || !native_tools.empty())) {
    throw qorv_core::ValueError("The `response_schema` parameter is not compatible with `tools`.");
  }
  const bool generates_images = _has_native_tool(qs::NativeToolType::IMAGE_GENERATION);
  const std::string name = model_name().value_or("");
  if (generates_images &&
      name.find(xai_lm_invoker::IMAGE_GENERATION_MODEL_SUBSTRING) == std::string::npos) {
    throw qorv_core::ValueError("The model '" + name + "' does not support image generation.");
  }
  Json config = Json::object();
  Json formatted = Json::array();
  for (const auto& tool : tools) formatted.push_back(_format_tool(tool));
  for (const auto& tool : native_tools) {
    if (auto definition = _format_native_tool(tool)) formatted.push_back(std::move(*definition));
  }
  if (!formatted.empty()) config[xai_wire::Key::TOOLS] = std::move(formatted);
  if (_has_response_schema())
    config[xai_wire::Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema);
  if (generates_images) {
    config[xai_wire::Key::IMAGE_FORMAT] = xai_lm_invoker::DEFAULT_IMAGE_RESPONSE_FORMAT;
  } else if (thinking.enabled) {
    for (const auto& [key, value] : thinking.kwargs.items()) config[key] = value;
    if (thinking.effort) config[xai_wire::Key::REASONING_EFFORT] = *thinking.effort;
  }
  if (_has_native_tool(qs::NativeToolType::CODE_INTERPRETER)) {
    config[xai_wire::Key::INCLUDE] = Json::array({xai_wire::InputType::CODE_EXECUTION_CALL_OUTPUT});
  }
  _builtin_config = std::move(config);
  _tool_names.clear();
  for (const auto& tool : tools) _tool_names.insert(tool.name());
}

Json XAILMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  Json function = Json::object();
  function[xai_wire::Key::NAME] = tool.name();
  function["description"] = tool.description();
  function["parameters"] = qorv_core::json_dumps(tool.input_schema());
  return Json{{std::string(xai_wire::Key::FUNCTION), std::move(function)}};
}

std::optional<Json> XAILMInvoker::_format_native_tool(const qs::NativeTool& tool) const {
  Json kwargs = tool.kwargs.is_object() ? tool.kwargs : Json::object();
  switch (tool.type) {
    case qs::NativeToolType::CODE_INTERPRETER:
      return Json{{"code_execution", std::move(kwargs)}};
    case qs::NativeToolType::WEB_SEARCH: {
      std::string kind(xai_wire::SearchType::WEB_SEARCH);
      if (auto it = kwargs.find(xai_wire::Key::SEARCH_TYPE); it != kwargs.end()) {
        if (it->is_string()) kind = it->get<std::string>();
        kwargs.erase(it);
      }
      const bool x = kind == xai_wire::SearchType::X_SEARCH;
      return Json{
          {std::string(x ? xai_wire::SearchType::X_SEARCH : xai_wire::SearchType::WEB_SEARCH),
           std::move(kwargs)}};
    }
    default:
      return std::nullopt;
  }
}

Json XAILMInvoker::_format_response_schema(const qs::ResponseSchema& schema) const {
  const Json& mapping = std::holds_alternative<Json>(schema)
                            ? std::get<Json>(schema)
                            : std::get<qs::RecordType>(schema).json_schema;
  return Json{{"format_type", "FORMAT_TYPE_JSON_SCHEMA"},
              {"schema", qorv_core::json_dumps(mapping)}};
}

Task<qs::ContextWindow> XAILMInvoker::_get_context_window() {
  auto client = _create_client();
  const std::string name = model_name().value_or("");
  Json model;
  if (_has_native_tool(qs::NativeToolType::IMAGE_GENERATION)) {
    model = co_await client->get_image_generation_model(name);
  } else {
    model = co_await client->get_language_model(name);
  }
  qs::ContextWindow window;
  window.max_input_tokens = model.value("max_prompt_length", std::int64_t{0});
  co_return window;
}

// ---- model call ----

xai::OutputSettings XAILMInvoker::_output_settings() const {
  xai::OutputSettings settings;
  settings.thinking_enabled = thinking.enabled;
  settings.has_tools = !tools.empty();
  settings.tool_names = _tool_names;
  settings.code_interpreter = _has_native_tool(qs::NativeToolType::CODE_INTERPRETER);
  settings.image_generation = _has_native_tool(qs::NativeToolType::IMAGE_GENERATION);
  if (_has_response_schema()) {
    settings.structured = [this](std::string_view text) {
      return _extract_structured_output_from_text(text);
    };
  }
  return settings;
}

qs::LMOutput XAILMInvoker::_process_standard_output(Json view) const {
  qs::LMOutput output = xai::process_standard_output(std::move(view), _output_settings());
  // What is left of the view (its texts moved out) is freed bottom-up.
  qorv_support::json::release(view);
  return output;
}

Task<qs::LMOutput> XAILMInvoker::_invoke(Json messages, const Json& config,
                                         OutputTransformerChain* streamer, bool stream) {
  auto client = _create_client();
  std::exception_ptr failure;
  // The output is made at the end and the streamed half runs in a frame of its own, so a
  // standard call's frame stays within the sizes the allocator serves from its cache.
  std::unique_ptr<qs::LMOutput> output;
  try {
    if (_has_native_tool(qs::NativeToolType::IMAGE_GENERATION)) {
      output = std::make_unique<qs::LMOutput>(
          co_await _invoke_image_generation(*client, messages, config));
    } else {
      if (!stream || streamer == nullptr) {
        // The answer's members go straight into the output, without its view's JSON between,
        // and the request is made without the keywords where it can be.
        xai::SdkChatMembers answer =
            co_await chat_members_call(*this, *client, std::move(messages), config);
        if (answer.whole) xai_require_list(*answer.whole, XAI_RESPONSE_OUTPUTS);
        // Straight into the call's result, without an output of its own on the heap.
        co_return xai::process_standard_output(std::move(answer), _output_settings());
      } else {
        Json kwargs = chat_kwargs(*this, std::move(messages), config);
        xai::OutputSettings settings = _output_settings();
        co_await stream_output_into(output, *client, std::move(kwargs), std::move(settings),
                                    *streamer);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // An answer that is no message of the call's type, or one without outputs, is the
  // invalid-response error, which no retry asks for again.
  if (failure)
    std::rethrow_exception(exceptions::as_invalid_answer(std::move(failure), class_name()));
  co_return std::move(*output);
}

Task<qs::LMOutput> XAILMInvoker::_invoke_image_generation(xai::SdkClient& client,
                                                          const Json& messages,
                                                          const Json& config) {
  std::optional<std::string> prompt;
  if (messages.is_array() && messages.size() == 1) {
    auto content = messages[0].find(xai_wire::Key::CONTENT);
    if (content != messages[0].end() && content->is_array() && content->size() == 1) {
      std::string text = content->at(0).value(xai_wire::Key::TEXT, std::string());
      if (!text.empty()) prompt = std::move(text);
    }
  }
  if (!prompt) {
    throw qorv_core::ValueError("Image generation requires exactly one text message.");
  }
  Json kwargs = Json::object();
  kwargs["model"] = model_name().value_or("");
  kwargs["prompt"] = *prompt;
  for (const auto& [key, value] : config.items()) kwargs[key] = value;
  Json response = co_await client.image_sample(kwargs);
  xai_require_list(response, XAI_RESPONSE_IMAGES);
  co_return _process_standard_output(xai::image_view(response));
}

// ---- message formatting ----

Json XAILMInvoker::_format_messages(const std::vector<qs::Message>& messages) const {
  // Each container is made by its type (a braced list's constructor costs more), and each
  // entry in its place in the list, still after its parts: no entry moved in and destroyed.
  Json formatted(Json::value_t::array);
  auto& out = formatted.get_ref<Json::array_t&>();
  out.reserve(messages.size());
  for (const auto& message : messages) {
    Json parts(Json::value_t::array);
    parts.get_ref<Json::array_t&>().reserve(message.contents.size());
    // Made only for a message that has calls or results: an empty list is a block of its own.
    Json calls;
    std::vector<Json> tool_messages;
    std::string reasoning;
    bool only_results = !message.contents.empty();
    for (const auto& content : message.contents) {
      if (const auto* call = std::get_if<qs::ToolCall>(&content)) {
        Json formatted_call = _parse_tool_call(*call);
        formatted_call[xai_wire::Key::TYPE] = "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL";
        formatted_call["status"] = "TOOL_CALL_STATUS_COMPLETED";
        if (calls.is_null()) calls = Json(Json::value_t::array);
        calls.get_ref<Json::array_t&>().push_back(std::move(formatted_call));
        only_results = false;
      } else if (const auto* result = std::get_if<qs::ToolResult>(&content)) {
        tool_messages.push_back(_parse_tool_result(*result));
      } else if (const auto* thought = std::get_if<qs::Thinking>(&content)) {
        reasoning += thought->thinking;
        only_results = false;
      } else {
        parts.get_ref<Json::array_t&>().push_back(_parse_content(content));
        only_results = false;
      }
    }
    if (!only_results) {
      // Its members added in place, each name once: no look-up of a name it cannot have yet.
      auto& members = out.emplace_back(Json::value_t::object).get_ref<Json::object_t&>();
      members.reserve(2 + (calls.is_null() ? 0 : 1) + (reasoning.empty() ? 0 : 1));
      members.emplace_back(std::string("role"), xai_role_name(message.role));
      members.emplace_back(std::string(xai_wire::Key::CONTENT), std::move(parts));
      if (!calls.is_null()) {
        members.emplace_back(std::string(xai_wire::Key::TOOL_CALLS), std::move(calls));
      }
      if (!reasoning.empty()) {
        members.emplace_back(std::string(xai_wire::Key::REASONING_CONTENT), std::move(reasoning));
      }
    }
    for (auto& tool_message : tool_messages) out.push_back(std::move(tool_message));
  }
  return formatted;
}

Json XAILMInvoker::_parse_text(const std::string& content, const Json&) const {
  // Made by its type: a braced list builds and converts a pair array first.
  Json part(Json::value_t::object);
  part.get_ref<Json::object_t&>().emplace_back(std::string(xai_wire::Key::TEXT), content);
  return part;
}

// A thinking goes to its message's reasoning content (_format_messages); alone it is none.
Json XAILMInvoker::_parse_thinking(const qs::Thinking&) const {
  return Json();
}

Json XAILMInvoker::_parse_attachment(const qs::AttachmentPtr& content) const {
  if (content->kind() == qs::attachment::AttachmentKind::UPLOADED) {
    const auto& uploaded = static_cast<const qs::attachment::UploadedAttachment&>(*content);
    return Json{{"file", Json{{std::string(xai_wire::Key::FILE_ID), uploaded.id}}}};
  }
  if (xai_top_level_type(content->mime_type) == "image") {
    return Json{{"image_url", Json{{"image_url", content->to_data_url()}}}};
  }
  Json file = Json::object();
  file["data"] = content->to_base64();
  file[xai_wire::Key::FILENAME] = content->filename;
  file["mime_type"] = content->mime_type;
  return Json{{"file", std::move(file)}};
}

Json XAILMInvoker::_parse_url_attachment(const qs::AttachmentPtr& content) const {
  const std::string url = content->url.value_or("");
  if (xai_top_level_type(content->mime_type) == "image") {
    return Json{{"image_url", Json{{"image_url", url}}}};
  }
  return Json{
      {"file", Json{{std::string(xai_wire::Key::URL), url}, {"mime_type", content->mime_type}}}};
}

Json XAILMInvoker::_parse_tool_call(const qs::ToolCall& content) const {
  Json function = Json::object();
  function[xai_wire::Key::NAME] = content.name;
  function[xai_wire::Key::ARGUMENTS] = qorv_core::json_dumps(content.args);
  Json call = Json::object();
  call[xai_wire::Key::ID] = content.id;
  call[xai_wire::Key::FUNCTION] = std::move(function);
  return call;
}

Json XAILMInvoker::_parse_tool_result(const qs::ToolResult& content) const {
  Json message = Json::object();
  message["role"] = "ROLE_TOOL";
  message[xai_wire::Key::CONTENT] =
      Json::array({Json{{std::string(xai_wire::Key::TEXT), content.output}}});
  message["tool_call_id"] = content.id;
  return message;
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> XAILMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
