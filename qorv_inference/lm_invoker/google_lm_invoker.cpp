/*
 * Runs model calls against Google's Gen AI service on top of the shared base invoker. Construction
 * settles the options, builds the request configuration and fixes the client settings, while the
 * service client itself is made at first use. A call merges tool results, uploads attachments when
 * the messages are too large, sends the contents and turns the answer, whole or streamed, into one
 * LMOutput. Overlapping invocations share the upload map, which a running count keeps until the
 * last of them ends. The helpers in the google namespace do the mapping; the methods here supply
 * them with the invoker's state.
 */
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"

#include <algorithm>
#include <utility>

#include "qorv_clients/auth/google_auth.hpp"
#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/lm_answer_failures.hpp"
#include "qorv_inference/lm_invoker/google/format.hpp"
#include "qorv_inference/lm_invoker/google/output.hpp"
#include "qorv_inference/lm_invoker/google/thinking.hpp"
#include "qorv_inference/lm_invoker/google/uploads.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/google_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/google_data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/google_file_operations.hpp"
#include "qorv_inference/lm_invoker/schema/google.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/utils/google_client.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_support/json/release.hpp"

namespace qorv_inference::lm_invoker {

namespace qs = ::qorv_inference::schema;

using qorv_core::Json;
using qorv_core::Task;
using qs::LMOutput;
// Its own alias name: the unity build joins this file with the other providers'.
namespace google_wire = lm_invoker::schema::google;

// The members of a generateContent answer: candidates, or only the prompt's feedback for a
// prompt that was blocked.
constexpr const char* RESPONSE_CANDIDATES = "candidates";
constexpr const char* RESPONSE_PROMPT_FEEDBACK = "promptFeedback";

namespace {

// The base invocation started from a plain function: its arguments' temporaries take no room
// in the caller's frame.
Task<LMOutput> base_invoke(GoogleLMInvoker& self, qs::LMInput& messages,
                           lm_invoker::InvokeOptions& options) {
  // The qualified name picks the base version; a plain call would come back to
  // GoogleLMInvoker::invoke without end. Both arguments are moved out of the caller's frame, so
  // the caller must not read them afterwards.
  return self.BaseLMInvoker::invoke(std::move(messages), std::move(options));
}

constexpr std::string_view TOKEN_COUNT_WARNING =
    "Due to limitations in the Google GenAI SDK (its open issue on counting tokens with a "
    "generation configuration), input token counting for system instructions, response "
    "schemas, tools, native tools, and data stores is currently not supported. The reported "
    "token count may be lower than the actual token usage when these features are enabled.";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

}  // namespace

OptionalThinking::OptionalThinking() = default;
OptionalThinking::OptionalThinking(const OptionalThinking& other) = default;
OptionalThinking::OptionalThinking(OptionalThinking&& other) noexcept = default;
OptionalThinking& OptionalThinking::operator=(const OptionalThinking& other) = default;
OptionalThinking& OptionalThinking::operator=(OptionalThinking&& other) noexcept = default;
OptionalThinking::~OptionalThinking() = default;
// This constructor and the two below fill the three forms that google::build_thinking_config tells
// apart. An explicit `false` is therefore a given value, not a missing one, and is refused for a
// model that must think.
OptionalThinking::OptionalThinking(bool enabled) : value(enabled) {}
OptionalThinking::OptionalThinking(qs::ThinkingConfig config) : value(std::move(config)) {}
OptionalThinking::OptionalThinking(qorv_core::Json mapping) : value(std::move(mapping)) {}

// ---- construction ----

BaseLMInvokerOptions GoogleLMInvoker::prepare(Options& options) {
  // Runs while the base's constructor argument is being made, so a thinking setting the model does
  // not allow throws before the base is built.
  qs::ThinkingConfig thinking =
      google::build_thinking_config(options.model_name, options.thinking.value);
  qorv_core::RetryConfig retry = _build_retry_config(options.retry_config);
  // The resolved record is written back because two later readers need it: base_lm_invoker_options
  // just below, and the constructor, which takes the timeout from it.
  options.retry_config = std::move(retry);
  qs::ModelId id;
  id.provider = qs::ModelProvider::GOOGLE;
  id.name = options.model_name;
  BaseLMInvokerOptions base = base_lm_invoker_options(std::move(id), options);
  base.thinking = std::move(thinking);
  return base;
}

// The steps below depend on their order: first the state the configuration build reads, then
// finish_construction, then the client settings, and last the upload mode, which asks is_vertex().
// `prepare` works on this same `options` object, so its changes are visible in the body.
GoogleLMInvoker::GoogleLMInvoker(Options options) : BaseLMInvoker(prepare(options)) {
  _supported_attachments = {qs::AttachmentType::AUDIO, qs::AttachmentType::DOCUMENT,
                            qs::AttachmentType::IMAGE, qs::AttachmentType::VIDEO};
  _supported_url_attachments = {qs::AttachmentType::DOCUMENT, qs::AttachmentType::IMAGE};
  _supported_native_tools = {qs::NativeToolType::CODE_INTERPRETER, qs::NativeToolType::DATA_STORE,
                             qs::NativeToolType::IMAGE_GENERATION, qs::NativeToolType::WEB_SEARCH};
  _supports_assistant_attachments = true;
  Json disable = Json::object();
  disable[google_wire::Key::DISABLE] = true;
  _default_config = Json::object();
  _default_config[google_wire::Key::AUTOMATIC_FUNCTION_CALLING] = std::move(disable);
  // The request takes the tools as they are, once in camelCase.
  _prewritten_config_keys = {std::string(google_wire::Key::TOOLS)};

  // Read by the configuration build that finish_construction runs.
  image_generation_ = contains(options.model_name, IMAGE_GENERATION_MODEL_SUBSTRING);
  if (options.data_stores) data_stores_ = std::move(*options.data_stores);

  finish_construction();

  // The plain std::get relies on `prepare` having stored a RetryConfig in the option; any other
  // alternative would throw here. The credentials are moved out, so `options` no longer holds them
  // after this call.
  utils::GoogleClientSetup setup = utils::google_client_setup(
      options.model_kwargs, std::get<qorv_core::RetryConfig>(*options.retry_config).timeout,
      {.api_key = std::move(options.api_key),
       .credentials_path = std::move(options.credentials_path),
       .credentials_info = std::move(options.credentials_info),
       .project_id = std::move(options.project_id),
       .location = std::move(options.location)});
  client_params_ = std::move(setup.client_params);
  client_settings_ = std::move(setup.settings);
  http_client_ = std::move(options.http_client);

  // Needs the mode the authentication entries fix.
  if (!options.auto_upload) {
    // Without the option, upload is on for the Gemini API and off for Vertex AI, so the check
    // below can only throw when the caller asked for uploads explicitly.
    auto_upload_.enabled = !is_vertex();
  } else if (const auto* flag = std::get_if<bool>(&*options.auto_upload)) {
    auto_upload_.enabled = *flag;
  } else {
    auto_upload_ = std::get<qs::AutoUploadConfig>(*options.auto_upload);
  }
  if (is_vertex() && auto_upload_.enabled) {
    throw qorv_core::ValueError(
        "`auto_upload` is not supported with Google Vertex AI authentication.");
  }
}

GoogleLMInvoker::~GoogleLMInvoker() = default;

bool GoogleLMInvoker::is_vertex() const {
  return client_settings_.vertexai;
}

std::string GoogleLMInvoker::_get_otel_provider_name() const {
  return is_vertex() ? "gcp.vertex_ai" : "gcp.gen_ai";
}

qorv_clients::google_genai::Client& GoogleLMInvoker::_client() {
  // Made by the first call that needs it and kept for the next ones. The settings must be fixed by
  // then, so nothing that runs before the constructor has stored them may call this.
  if (!client_) client_ = _new_client();
  return *client_;
}

std::unique_ptr<qorv_clients::google_genai::Client> GoogleLMInvoker::_new_client() const {
  return utils::google_client(client_settings_, http_client_);
}

void GoogleLMInvoker::set_data_stores(std::vector<qs::AttachmentStore> stores) {
  data_stores_ = std::move(stores);
  // The old data store tools must go first: _handle_deprecated_features adds a tool only when none
  // is present, so a leftover would keep the earlier stores in use. With an empty `stores`, the
  // erasure leaves the invoker with no data store tool.
  std::erase_if(native_tools, [](const qs::NativeTool& tool) {
    return tool.type == qs::NativeToolType::DATA_STORE;
  });
  _build_config();
}

// ---- request configuration ----

void GoogleLMInvoker::_handle_deprecated_features() {
  // The added tool stays in `native_tools`, so a later build finds it and neither warns nor adds a
  // second one.
  if (image_generation_ && !_has_native_tool(qs::NativeToolType::IMAGE_GENERATION)) {
    _logger().warning("%s",
                      "Starting from v0.7, `NativeTool.image_generation()` must be passed to the "
                      "`tools` parameter to enable image generation.");
    native_tools.push_back(qs::NativeTool::image_generation());
  }
  // Unlike the image case, the warning comes with each build while `data_stores_` is filled. A
  // data store tool that is already present wins: the older list is then not added or merged into
  // it.
  if (!data_stores_.empty()) {
    _logger().warning("%s",
                      "The `data_stores` parameter and the `set_data_stores` method are deprecated "
                      "and will be removed in v0.7. Please pass the `NativeTool.data_store()` to "
                      "the `tools` parameter instead.");
    if (!_has_native_tool(qs::NativeToolType::DATA_STORE)) {
      native_tools.push_back(qs::NativeTool::data_store(data_stores_));
    }
  }
}

void GoogleLMInvoker::_validate_config() const {
  bool schema_set = response_schema.has_value();
  // A schema given as JSON null or as an empty mapping counts as none, so `{}` together with tools
  // passes. A schema of another kind counts as set. _output_settings applies the same test, and
  // the two must stay in step.
  if (const auto* mapping = response_schema ? std::get_if<Json>(&*response_schema) : nullptr) {
    schema_set = !mapping->is_null() && !mapping->empty();
  }
  if (schema_set && (!tools.empty() || !native_tools.empty())) {
    throw qorv_core::ValueError("The `response_schema` parameter is not compatible with `tools`.");
  }
  for (const qs::NativeTool& tool : native_tools) {
    if (tool.type != qs::NativeToolType::DATA_STORE) continue;
    auto stores = tool.kwargs.find(google_wire::Key::DATA_STORES);
    if (stores == tool.kwargs.end() || !stores->is_array()) continue;
    for (const Json& store : *stores) {
      // A store without a `provider` reads as the empty text and is refused like one of another
      // provider.
      if (store.value("provider", "") != qorv_core::enum_text(qs::ModelProvider::GOOGLE)) {
        throw qorv_core::ValueError(
            "`GoogleLMInvoker` only supports data stores with provider type `google`.");
      }
    }
  }
  // The model name decides, not the option it came from, so a tool the caller passed is checked
  // here too. The tool that _handle_deprecated_features adds passes, as it is added for names with
  // this same substring.
  if (_has_native_tool(qs::NativeToolType::IMAGE_GENERATION) &&
      !contains(model_name().value_or(""), IMAGE_GENERATION_MODEL_SUBSTRING)) {
    throw qorv_core::ValueError("The model " + quoted(model_name().value_or("")) +
                                " does not support image generation.");
  }
}

Json GoogleLMInvoker::_prewritten_form(std::string_view key, const Json& value) const {
  return qorv_clients::google_genai::wire_config_value(key, value);
}

void GoogleLMInvoker::_build_config() {
  // Must come before the check, because it can add native tools. An invoker with a response schema
  // and only the older data store list gets its tool here, and _validate_config then rejects the
  // combination.
  _handle_deprecated_features();
  _validate_config();
  google::BuiltinConfigInput input{.tools = tools,
                                   .native_tools = native_tools,
                                   .response_schema = response_schema,
                                   .thinking = thinking};
  _builtin_config = google::build_builtin_config(input);
  // Not to be confused with `image_generation_`, which says what the model name promises. This one
  // says that the tool is present, and it is what _output_settings hands to the output mapping.
  _image_generation = _has_native_tool(qs::NativeToolType::IMAGE_GENERATION);
}

// ---- model information ----

Task<qs::ContextWindow> GoogleLMInvoker::_get_context_window() {
  std::string name = model_name().value_or("");
  Json record = co_await _client().get_model(std::move(name));
  // A limit that is absent or null becomes nullopt, meaning unknown. Any other value must be an
  // integer: 8192 is taken, while 8192.0 or "8192" throws instead of being converted.
  auto limit = [&record](std::string_view key) -> std::optional<std::int64_t> {
    auto it = record.is_object() ? record.find(key) : record.end();
    if (!record.is_object() || it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) {
      throw qorv_core::ValueError("The model record's " + std::string(key) +
                                  " is not a whole number.");
    }
    return it->get<std::int64_t>();
  };
  qs::ContextWindow window{.max_input_tokens = limit("inputTokenLimit"),
                           .max_output_tokens = limit("outputTokenLimit")};
  window.validate();
  co_return window;
}

Task<std::int64_t> GoogleLMInvoker::_count_input_tokens(Json messages, Json config) {
  const bool tools_in_use = !tools.empty() || !native_tools.empty();
  // Only the messages are counted below. Each of these three would add tokens the result leaves
  // out, so the caller is warned that the number may be too low.
  if (config.contains(google_wire::Key::SYSTEM_INSTRUCTION) || response_schema || tools_in_use) {
    _logger().warning("%s", std::string(TOKEN_COUNT_WARNING));
  }
  // The contents alone: the configuration form is refused by the Gemini API's count.
  Json body = Json::object();
  body["contents"] = std::move(messages);
  std::string name = model_name().value_or("");
  Json result = co_await _client().count_tokens(std::move(name), std::move(body));
  auto total = result.is_object() ? result.find("totalTokens") : result.end();
  // A count that is missing or not an integer is an error; returning 0 instead would look like an
  // empty prompt to the caller.
  if (!result.is_object() || total == result.end() || !total->is_number_integer()) {
    throw qorv_clients::ProviderError("google.genai.errors.APIError",
                                      "The token count response has no integer `totalTokens`.");
  }
  co_return total->get<std::int64_t>();
}

// ---- model call ----

google::OutputSettings GoogleLMInvoker::_output_settings() const {
  google::OutputSettings settings;
  // Function tools alone count here. With only native tools set, the output mapping does not turn
  // function calls into tool calls.
  settings.has_tools = !tools.empty();
  settings.thinking_enabled = thinking.enabled;
  settings.image_generation = _image_generation;
  bool schema_set = response_schema.has_value();
  if (const auto* mapping = response_schema ? std::get_if<Json>(&*response_schema) : nullptr) {
    schema_set = !mapping->is_null() && !mapping->empty();
  }
  if (schema_set) {
    // The callback keeps `this`, so the settings, and a stream assembler holding them, must not
    // outlive the invoker.
    settings.structured = [this](std::string_view text, bool truncated) {
      return _extract_structured_output_from_text(text, truncated);
    };
  }
  return settings;
}

LMOutput GoogleLMInvoker::_process_standard_output(const Json& response) const {
  return google::process_standard_output(response, _output_settings());
}

Task<LMOutput> GoogleLMInvoker::_invoke(Json messages, const Json& config,
                                        OutputTransformerChain* streamer, bool stream) {
  Json body = qorv_clients::google_genai::generate_content_request(std::move(messages), config);
  std::string name = model_name().value_or("");
  qorv_clients::google_genai::Client& client = _client();
  // `streamer` is dereferenced on this branch without a test, so it must not be null when `stream`
  // is true. The chunks and the assembler live in this coroutine's frame and stay valid until
  // drive_stream has finished.
  if (stream) {
    qorv_clients::google_genai::ResponseStream chunks =
        co_await client.generate_content_stream(std::move(name), std::move(body));
    google::StreamAssembler assembler(_output_settings());
    co_return co_await drive_stream(chunks, assembler, *streamer);
  }
  Json response = co_await client.generate_content(std::move(name), std::move(body));
  // Not a response (empty, null, an array, a text, no candidates nor prompt feedback, or
  // candidates that are no list): a fault, never an empty answer.
  const auto candidates = response.is_object() ? response.find(RESPONSE_CANDIDATES) : response.end();
  const auto feedback =
      response.is_object() ? response.find(RESPONSE_PROMPT_FEEDBACK) : response.end();
  // An empty list is an answer: `{"candidates": []}` passes. Without the member, an object under
  // `promptFeedback` passes as a blocked prompt. `{"candidates": null}` fails both tests even with
  // feedback beside it, because the second asks for the member to be absent.
  const bool answered = candidates != response.end() && candidates->is_array();
  const bool refused =
      candidates == response.end() && feedback != response.end() && feedback->is_object();
  if (!answered && !refused) {
    exceptions::raise_invalid_response(class_name(), response, RESPONSE_CANDIDATES,
                                       "google.genai.errors.UnknownApiResponseError");
  }
  LMOutput output = _process_standard_output(response);
  // Has to follow the mapping above, which still reads the response. The two iterators taken from
  // it are not used past this point either.
  qorv_support::json::release(response);
  co_return output;
}

// ---- messages ----

std::pair<std::vector<qs::Message>, Json> GoogleLMInvoker::_handle_system_message(
    std::vector<qs::Message> messages) const {
  auto [rest, system] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  // An empty system text leaves the key out altogether, so the request carries no blank
  // instruction and _count_input_tokens does not warn because of it.
  if (system && !system->empty()) config[google_wire::Key::SYSTEM_INSTRUCTION] = *system;
  return {std::move(rest), std::move(config)};
}

std::unique_ptr<operations::data_store_operations::DataStoreOperations>
GoogleLMInvoker::_make_data_store() {
  return std::make_unique<operations::data_store_operations::GoogleDataStoreOperations>(*this);
}

std::unique_ptr<operations::batch_operations::BatchOperations> GoogleLMInvoker::_make_batch() {
  return std::make_unique<operations::batch_operations::GoogleBatchOperations>(*this);
}

std::unique_ptr<operations::file_operations::FileOperations> GoogleLMInvoker::_make_file() {
  return std::make_unique<operations::file_operations::GoogleFileOperations>(*this);
}

Task<LMOutput> GoogleLMInvoker::invoke(qs::LMInput messages, InvokeOptions options) {
  // The count and the uploads' end ride on a guard: the frame, held for the whole call (a
  // stream's life), keeps no output and no error of its own.
  struct Running {
    GoogleLMInvoker& self;
    explicit Running(GoogleLMInvoker& s) : self(s) { ++self.running_invocations_; }
    // A copy would count down twice for one count up and could clear the uploads while another
    // invocation still needs them.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      // With two overlapping invocations the count goes 1, 2, 1, 0, and the map is cleared only at
      // 0, so the first to end does not take stored files from the other. Being a destructor, it
      // also runs when the call ends by an exception.
      if (--self.running_invocations_ == 0) self.uploads_.clear();
    }
  };
  // Has to stand before the co_await, so that the count covers the whole base invocation,
  // including the uploads it causes.
  const Running running(*this);
  co_return co_await base_invoke(*this, messages, options);
}

Task<LMOutput> GoogleLMInvoker::invoke(qs::LMInput messages) {
  return invoke(std::move(messages), InvokeOptions{});
}

Task<std::vector<qs::Message>> GoogleLMInvoker::_prepare_messages(
    std::vector<qs::Message> messages) {
  // The merge comes first because the upload items are positions in the merged list; positions
  // taken from the original messages could point at other contents after merging.
  std::vector<qs::Message> merged = _merge_adjacent_tool_result_messages(messages);
  std::vector<std::pair<std::size_t, std::size_t>> items = _get_upload_items(merged);
  if (items.empty()) co_return merged;
  std::vector<qs::Message> uploaded = co_await _auto_upload(std::move(merged), std::move(items));
  co_return uploaded;
}

std::vector<std::pair<std::size_t, std::size_t>> GoogleLMInvoker::_get_upload_items(
    const std::vector<qs::Message>& messages) const {
  return google::upload_items(messages, auto_upload_, inline_size_limit_mb, _logger());
}

Task<std::vector<qs::Message>> GoogleLMInvoker::_auto_upload(
    std::vector<qs::Message> messages, std::vector<std::pair<std::size_t, std::size_t>> items) {
  // `uploads_` goes in by reference, so what one attempt stores is found again by the next attempt
  // or tool step, until the guard in `invoke` clears the map.
  std::vector<qs::Message> uploaded = co_await google::auto_upload(
      std::move(messages), std::move(items), auto_upload_, uploads_, file());
  co_return uploaded;
}

Json GoogleLMInvoker::_format_messages(const std::vector<qs::Message>& messages) const {
  Json out = Json::array();
  for (const qs::Message& message : messages) {
    Json parts = Json::array();
    for (const auto& content : message.contents) parts.push_back(_parse_content(content));
    Json entry = Json::object();
    // Every role other than USER is sent as MODEL. A system message must therefore be split off by
    // _handle_system_message beforehand, or it would reach the model as its own earlier words.
    entry["role"] = message.role == qs::MessageRole::USER ? google_wire::InputType::USER
                                                          : google_wire::InputType::MODEL;
    entry["parts"] = std::move(parts);
    out.push_back(std::move(entry));
  }
  return out;
}

Json GoogleLMInvoker::_parse_attachment(const qs::AttachmentPtr& content) const {
  bool replaced = false;
  Json part = google::parse_attachment(*content, &replaced);
  // The replacement changes the part only: the attachment is read through a const reference and
  // keeps its own type, which is why the message can still name it.
  if (replaced) {
    _logger().debug("%s", "YouTube URL attachment has mime_type '" + content->mime_type +
                              "' but '" + std::string(google::YOUTUBE_DEFAULT_MIME_TYPE) +
                              "' is required; using the default.");
  }
  return part;
}

Json GoogleLMInvoker::_parse_url_attachment(const qs::AttachmentPtr& content) const {
  return google::parse_url_attachment(*content);
}

Json GoogleLMInvoker::_parse_tool_call(const qs::ToolCall& content) const {
  return google::parse_tool_call(content);
}

Json GoogleLMInvoker::_parse_tool_result(const qs::ToolResult& content) const {
  return google::parse_tool_result(content);
}

Json GoogleLMInvoker::_parse_thinking(const qs::Thinking& content) const {
  return google::parse_thinking(content);
}

Json GoogleLMInvoker::_parse_text(const std::string& content, const Json&) const {
  // The part depends on the text alone; the unnamed JSON argument has no effect on it.
  return google::parse_text(content);
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> GoogleLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
