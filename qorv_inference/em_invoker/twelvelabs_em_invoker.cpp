#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"

#include <algorithm>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/twelvelabs/twelvelabs_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/invoker_core/client_option_readers.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;
using qorv_inference::schema::attachment::AttachmentKind;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace twelvelabs_impl {

namespace tl = schema::twelvelabs;

TwelveLabsEMInvoker::Options& with_key(TwelveLabsEMInvoker::Options& options) {
  options.api_key = qorv_clients::require_api_key(std::move(options.api_key), "TWELVELABS_API_KEY");
  return options;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_video_key(std::string_view key) {
  return std::find(VIDEO_EMBEDDING_PARAMS.begin(), VIDEO_EMBEDDING_PARAMS.end(), key) !=
         VIDEO_EMBEDDING_PARAMS.end();
}

// Every hyperparameter but the video path's, in order.
Json forwarded(const Json& hyperparameters) {
  Json out = Json::object();
  if (!hyperparameters.is_object()) return out;
  for (const auto& [k, v] : hyperparameters.items()) {
    if (!is_video_key(k)) out[k] = v;
  }
  return out;
}

// `extra`'s entries after `kwargs`' own, as Python's keyword unpacking merges them: a repeat
// is the call's TypeError, before anything is sent.
void add_kwargs(Json& kwargs, const Json& extra, std::string_view call) {
  if (extra.is_null()) return;
  if (!extra.is_object()) {
    throw qorv_core::TypeError(std::string(call) + " argument after ** must be a mapping, not " +
                               qorv_core::json_type_name(extra));
  }
  for (const auto& [k, v] : extra.items()) {
    if (kwargs.contains(k)) {
      throw qorv_core::TypeError(std::string(call) + " got multiple values for keyword argument " +
                                 qorv_core::py_repr(k));
    }
    kwargs[k] = v;
  }
}

// The caller's mapping for one task call; absent or null: none.
Json params_of(const Json& hyperparameters, std::string_view key) {
  if (!hyperparameters.is_object()) return Json::object();
  const auto found = hyperparameters.find(key);
  return found == hyperparameters.end() ? Json::object() : *found;
}

// An answer that is not the API's shape: the invalid-response error.
[[noreturn]] void malformed(std::string message, const Json& answer) {
  throw detail::invalid_answer("twelvelabs.core.api_error.ApiError", std::move(message), answer);
}

std::pair<std::string, std::string> split_mime_type(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos) {
    throw qorv_core::ValueError("not enough values to unpack (expected 2, got 1)");
  }
  if (mime_type.find('/', slash + 1) != std::string::npos) {
    throw qorv_core::ValueError("too many values to unpack (expected 2)");
  }
  return {mime_type.substr(0, slash), mime_type.substr(slash + 1)};
}

Json parsed(std::string input_key, Json value, std::string output_key) {
  Json out = Json::object();
  out[std::string(tl::Key::INPUT_KEY)] = std::move(input_key);
  out[std::string(tl::Key::VALUE)] = std::move(value);
  out[std::string(tl::Key::OUTPUT_KEY)] = std::move(output_key);
  return out;
}

std::string text_or_none(const Json& object, std::string_view key) {
  const auto found = object.is_object() ? object.find(key) : object.end();
  if (found == object.end() || found->is_null()) return "None";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace twelvelabs_impl

TwelveLabsEMInvoker::TwelveLabsEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{
              .provider = qorv_inference::schema::ModelProvider::TWELVELABS,
              .name = twelvelabs_impl::with_key(options).model_name},
          options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                            qorv_inference::schema::AttachmentType::IMAGE,
                            qorv_inference::schema::AttachmentType::VIDEO};
  finish_construction();
  _mix_modalities = std::find(MIX_MODALITY_MODELS.begin(), MIX_MODALITY_MODELS.end(),
                              model_name()) != MIX_MODALITY_MODELS.end();
  qorv_core::CheckOptionalPackagesOptions check;
  check.extras = "twelvelabs";
  qorv_core::check_optional_packages("twelvelabs", check);

  const std::optional<double> timeout = retry_config().timeout;
  client_kwargs = invoker_core::client_option_readers::client_kwargs_of(
      std::move(options.model_kwargs), timeout);

  qorv_clients::twelvelabs::TwelveLabsClientOptions client;
  client.api_key = std::move(*options.api_key);
  client.timeout = timeout;
  for (const auto& [k, v] : client_kwargs.items()) {
    if (k == "timeout") continue;
    if (k == "api_key") {
      throw qorv_core::TypeError("TwelveLabs() got multiple values for keyword argument 'api_key'");
    }
    if (k != "base_url") {
      throw qorv_core::TypeError("TwelveLabs() got an unexpected keyword argument " +
                                 qorv_core::py_repr(k));
    }
    if (!v.is_string()) throw qorv_core::TypeError("`base_url` must be a string.");
    client.base_url = v.get<std::string>();
  }
  client_ = std::make_unique<qorv_clients::twelvelabs::TwelveLabsClient>(std::move(client));
}

TwelveLabsEMInvoker::~TwelveLabsEMInvoker() = default;

Task<std::vector<Vector>> TwelveLabsEMInvoker::_invoke(const EMRequestContent& content,
                                                       const Json& hyperparameters) {
  const auto& items = std::get<std::vector<EMContent>>(content);
  std::vector<Task<Vector>> calls;
  calls.reserve(items.size());
  for (const auto& item : items) calls.push_back(_invoke_single_content(item, hyperparameters));
  if (calls.empty()) co_return std::vector<Vector>{};
  co_return co_await qorv_core::parallel_gather(std::move(calls));
}

Task<Vector> TwelveLabsEMInvoker::_invoke_single_content(EMContent content,
                                                         const Json& hyperparameters) {
  namespace tl = schema::twelvelabs;
  if (auto* members = std::get_if<std::vector<EMContentPart>>(&content)) {
    const bool texts_only = std::all_of(members->begin(), members->end(), [](const auto& m) {
      return std::holds_alternative<std::string>(m);
    });
    if (!texts_only) co_return co_await _embed_mix_modality(std::move(*members), hyperparameters);
    _logger().warning("Tuple of text content provided, embedding as single modality.");
    std::string joined;
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (i > 0) joined += '\n';
      joined += std::get<std::string>((*members)[i]);
    }
    content = std::move(joined);
  }
  const EMContentPart part = std::holds_alternative<std::string>(content)
                                 ? EMContentPart(std::get<std::string>(content))
                                 : EMContentPart(std::get<AttachmentPtr>(content));
  const Json parsed = _parse_content(part);
  const std::string input_key = parsed[std::string(tl::Key::INPUT_KEY)].get<std::string>();
  const std::string output_key = parsed[std::string(tl::Key::OUTPUT_KEY)].get<std::string>();
  Json request = Json::object();
  request[input_key] = parsed[std::string(tl::Key::VALUE)];

  const auto* attachment = std::get_if<AttachmentPtr>(&content);
  const bool video_file = attachment != nullptr &&
                          twelvelabs_impl::starts_with(
                              (*attachment)->mime_type,
                              qorv_core::enum_text(qorv_inference::schema::AttachmentType::VIDEO));
  if (video_file || input_key == tl::InputType::VIDEO_URL) {
    co_return co_await _embed_video(std::move(request), hyperparameters);
  }

  Json kwargs = Json::object();
  kwargs[std::string(tl::Key::MODEL_NAME)] = model_name();
  twelvelabs_impl::add_kwargs(kwargs, request, "embed.create()");
  twelvelabs_impl::add_kwargs(kwargs, twelvelabs_impl::forwarded(hyperparameters),
                              "embed.create()");
  const Json response = co_await client_->embed_create(std::move(kwargs));

  const Json* result = nullptr;
  if (response.is_object()) {
    if (const auto found = response.find(output_key); found != response.end()) result = &*found;
  }
  const Json* segments = nullptr;
  if (result != nullptr && result->is_object()) {
    if (const auto found = result->find(tl::Key::SEGMENTS);
        found != result->end() && found->is_array()) {
      segments = &*found;
    }
  }
  if (segments == nullptr || segments->empty()) {
    if (result != nullptr && result->is_object()) {
      if (const auto message = result->find("error_message");
          message != result->end() && message->is_string()) {
        throw qorv_core::RuntimeError(message->get<std::string>());
      }
    }
    // Neither a vector nor the provider's words: never an empty success.
    twelvelabs_impl::malformed(
        "embed.create returned no embedding segment under " + qorv_core::py_repr(output_key) + ".",
        response);
  }
  // Later segments (audio cut into several) are not read.
  const Json& first = segments->front();
  const auto vector = first.is_object() && first.contains("float")
                          ? detail::vector_of(first["float"])
                          : std::optional<Vector>();
  if (!vector) {
    twelvelabs_impl::malformed(
        "The first segment of " + qorv_core::py_repr(output_key) + " holds no vector.", response);
  }
  co_return *vector;
}

Task<Vector> TwelveLabsEMInvoker::_embed_mix_modality(std::vector<EMContentPart> content,
                                                      const Json& hyperparameters) {
  namespace tl = schema::twelvelabs;
  Json multi_input = _parse_multimodal_input(content);
  Json body = Json::object();
  body[std::string(tl::Key::INPUT_TYPE)] = tl::InputType::MULTI_INPUT;
  body[std::string(tl::Key::MODEL_NAME)] = model_name();
  body[std::string(tl::Key::MULTI_INPUT)] = std::move(multi_input);
  Json extra = twelvelabs_impl::forwarded(hyperparameters);
  // The client's `model` is `model_name` on the wire: both would replace the model.
  if (extra.contains("model")) {
    throw qorv_core::TypeError(
        "embed.v_2.create() got multiple values for keyword argument 'model'");
  }
  twelvelabs_impl::add_kwargs(body, extra, "embed.v_2.create()");
  const Json response = co_await client_->embed_v2_create(std::move(body));

  const auto data = response.is_object() ? response.find("data") : response.end();
  if (data == response.end() || !data->is_array() || data->empty()) {
    if (response.is_object()) {
      if (const auto message = response.find("error_message");
          message != response.end() && message->is_string()) {
        throw qorv_core::RuntimeError(message->get<std::string>());
      }
    }
    twelvelabs_impl::malformed("embed.v_2.create returned no embedding.", response);
  }
  const Json& first = data->front();
  const auto vector = first.is_object() && first.contains("embedding")
                          ? detail::vector_of(first["embedding"])
                          : std::optional<Vector>();
  if (!vector) {
    twelvelabs_impl::malformed("The first item of the embed-v2 answer holds no vector.", response);
  }
  co_return *vector;
}

Task<Vector> TwelveLabsEMInvoker::_embed_video(Json content_metadata, const Json& hyperparameters) {
  namespace tl = schema::twelvelabs;
  if (!vector_fuser) {
    throw qorv_core::ValueError("Vector fuser is required to process video embedding.");
  }
  Json kwargs = Json::object();
  kwargs[std::string(tl::Key::MODEL_NAME)] = model_name();
  twelvelabs_impl::add_kwargs(kwargs, content_metadata, "embed.tasks.create()");
  twelvelabs_impl::add_kwargs(
      kwargs,
      Json{{"video_embedding_scope",
            Json::array({tl::VideoEmbeddingScope::VIDEO, tl::VideoEmbeddingScope::CLIP})}},
      "embed.tasks.create()");
  twelvelabs_impl::add_kwargs(
      kwargs,
      twelvelabs_impl::params_of(hyperparameters,
                                 tl::VideoEmbeddingParams::VIDEO_EMBED_CREATE_PARAMS),
      "embed.tasks.create()");
  const Json task = co_await client_->embed_tasks_create(std::move(kwargs));
  const auto id = task.is_object() ? task.find("_id") : task.end();
  if (id == task.end() || !id->is_string()) {
    twelvelabs_impl::malformed("The video embedding task was created without an ID.", task);
  }
  std::string task_id = id->get<std::string>();
  _logger().info("Video embedding task created with ID: " + task_id);
  const Json embeddings = co_await _retrieve_video_embedding(std::move(task_id), hyperparameters);
  co_return co_await _parse_video_embedding(embeddings);
}

Task<Json> TwelveLabsEMInvoker::_retrieve_video_embedding(std::string task_id,
                                                          const Json& hyperparameters) {
  namespace tl = schema::twelvelabs;
  // wait_for_done(task_id, callback, **params): its only further keyword is sleep_interval.
  Json wait = Json::object();
  wait["task_id"] = task_id;
  wait["callback"] = true;
  twelvelabs_impl::add_kwargs(
      wait,
      twelvelabs_impl::params_of(hyperparameters, tl::VideoEmbeddingParams::WAIT_FOR_DONE_PARAMS),
      "embed.tasks.wait_for_done()");
  qorv_clients::twelvelabs::WaitForDoneOptions options;
  for (const auto& [k, v] : wait.items()) {
    if (k == "task_id" || k == "callback") continue;
    if (k != "sleep_interval") {
      throw qorv_core::TypeError("embed.tasks.wait_for_done() got an unexpected keyword argument " +
                                 qorv_core::py_repr(k));
    }
    if (!v.is_number() || v.is_boolean()) {
      throw qorv_core::TypeError("sleep_interval must be a number of seconds, not " +
                                 qorv_core::json_type_name(v));
    }
    options.sleep_interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(v.get<double>()));
    if (v.get<double>() <= 0) options.sleep_interval = Clock::duration::zero();
  }
  const qorv_core::Logger& logger = _logger();
  options.callback = [&logger, task_id](const Json& task) {
    const std::string id = task.is_object() && task.contains("_id") && task["_id"].is_string()
                               ? task["_id"].get<std::string>()
                               : task_id;
    logger.info("Video embedding task status: " + twelvelabs_impl::text_or_none(task, "status") +
                " for task: " + id);
  };
  options.sleep = poll_sleep;
  const Json done = co_await client_->embed_tasks_wait_for_done(task_id, std::move(options));
  const auto status = done.is_object() ? done.find("status") : done.end();
  if (status == done.end() || *status != tl::TaskStatus::READY) {
    throw qorv_core::RuntimeError("Video embedding task failed with ID: " + task_id);
  }
  _logger().info("Video embedding task completed with ID: " + task_id);
  Json retrieve = Json::object();
  retrieve["task_id"] = task_id;
  twelvelabs_impl::add_kwargs(
      retrieve,
      twelvelabs_impl::params_of(hyperparameters,
                                 tl::VideoEmbeddingParams::VIDEO_EMBED_RETRIEVE_PARAMS),
      "embed.tasks.retrieve()");
  retrieve.erase("task_id");
  co_return co_await client_->embed_tasks_retrieve(std::move(task_id), std::move(retrieve));
}

Task<Vector> TwelveLabsEMInvoker::_parse_video_embedding(const Json& embeddings) const {
  namespace tl = schema::twelvelabs;
  std::vector<Vector> kept;
  const auto video = embeddings.is_object() ? embeddings.find("video_embedding") : embeddings.end();
  if (video != embeddings.end() && video->is_object()) {
    const auto segments = video->find(tl::Key::SEGMENTS);
    if (segments != video->end() && segments->is_array()) {
      for (const auto& segment : *segments) {
        if (!segment.is_object()) continue;
        const auto scope = segment.find("embedding_scope");
        if (scope == segment.end() || *scope != tl::VideoEmbeddingScope::VIDEO) continue;
        const auto values = segment.find("float");
        if (values == segment.end() || values->is_null()) continue;
        auto vector = detail::vector_of(*values);
        if (!vector) {
          twelvelabs_impl::malformed("A video segment holds no list of numbers.", embeddings);
        }
        kept.push_back(std::move(*vector));
      }
    }
  }
  if (kept.empty()) {
    throw qorv_core::ValueError("No video segments found in video embedding response.");
  }
  if (kept.size() == 1) co_return std::move(kept.front());
  co_return co_await vector_fuser->fuse(std::move(kept));
}

Json TwelveLabsEMInvoker::_parse_multimodal_input(const std::vector<EMContentPart>& content) const {
  std::vector<std::string> texts;
  Json media_sources = Json::array();
  const std::string image(qorv_core::enum_text(qorv_inference::schema::AttachmentType::IMAGE));
  for (const auto& member : content) {
    if (const auto* text = std::get_if<std::string>(&member)) {
      texts.push_back(*text);
      continue;
    }
    const AttachmentPtr& attachment = std::get<AttachmentPtr>(member);
    if (!twelvelabs_impl::starts_with(attachment->mime_type, image)) {
      throw qorv_core::ValueError("Unsupported attachment type in mix modality input: " +
                                  attachment->mime_type + ". Only text and image are supported.");
    }
    Json source = Json::object();
    source["media_type"] = image;
    if (attachment->kind() == AttachmentKind::URL) {
      source["url"] = attachment->url.value_or("");
    } else {
      source["base64_string"] =
          qorv_inference::schema::attachment::detail::b64encode(attachment->data);
    }
    media_sources.push_back(std::move(source));
  }
  Json request = Json::object();
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    request["input_text"] = std::move(joined);
  }
  request["media_sources"] = std::move(media_sources);
  return request;
}

Json TwelveLabsEMInvoker::_parse_attachment(const AttachmentPtr& content) const {
  namespace tl = schema::twelvelabs;
  const auto [major, minor] = twelvelabs_impl::split_mime_type(content->mime_type);
  (void)minor;
  return twelvelabs_impl::parsed(
      major + std::string(tl::InputType::FILE_SUFFIX),
      Json::binary(Json::binary_t::container_type(content->data.begin(), content->data.end())),
      major + std::string(tl::OutputType::EMBEDDING_SUFFIX));
}

Json TwelveLabsEMInvoker::_parse_url_attachment(const AttachmentPtr& content) const {
  namespace tl = schema::twelvelabs;
  const auto [major, minor] = twelvelabs_impl::split_mime_type(content->mime_type);
  (void)minor;
  return twelvelabs_impl::parsed(major + std::string(tl::InputType::URL_SUFFIX),
                                 content->url.value_or(""),
                                 major + std::string(tl::OutputType::EMBEDDING_SUFFIX));
}

Json TwelveLabsEMInvoker::_parse_text(const std::string& content) const {
  namespace tl = schema::twelvelabs;
  return twelvelabs_impl::parsed(std::string(tl::InputType::TEXT), content,
                                 std::string(tl::OutputType::TEXT_EMBEDDING));
}

}  // namespace qorv_inference::em_invoker
