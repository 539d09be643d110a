/*
 * Settles the key and the client arguments at construction, then routes each content to one of
 * three calls. A tuple with a member that is not text goes to the embed-v2 request, a video file
 * or video URL to the task flow, and the rest to embed.create. _invoke makes one coroutine per
 * content and gathers their vectors. These coroutines share the client and the fuser and hold
 * `hyperparameters` by reference, so the invoker and that object must outlive them.
 */
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"

#include <algorithm>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/twelvelabs/twelvelabs_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/twelvelabs/format.hpp"
#include "qorv_inference/em_invoker/twelvelabs/output.hpp"
#include "qorv_inference/em_invoker/twelvelabs/video_task.hpp"
#include "qorv_inference/invoker_core/client_option_readers.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace twelvelabs_impl {

// Changes `options` in place and returns the same object, which lets the key be resolved inside
// the constructor's initializer list.
TwelveLabsEMInvoker::Options& with_key(TwelveLabsEMInvoker::Options& options) {
  options.api_key = qorv_clients::require_api_key(std::move(options.api_key), "TWELVELABS_API_KEY");
  return options;
}

}  // namespace twelvelabs_impl

// Calling with_key among the base class's arguments makes a missing key throw before the base or
// any member is built. It also leaves `api_key` set, which the dereference in the body relies on.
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
  // The whole name must match: "marengo3.0" turns mixing on, while a longer name that merely
  // starts with it does not.
  _mix_modalities = std::find(MIX_MODALITY_MODELS.begin(), MIX_MODALITY_MODELS.end(),
                              model_name()) != MIX_MODALITY_MODELS.end();
  qorv_core::check_optional_packages("twelvelabs", {.extras = "twelvelabs"});

  const std::optional<double> timeout = retry_config().timeout;
  client_kwargs = invoker_core::client_option_readers::client_kwargs_of(
      std::move(options.model_kwargs), timeout);

  qorv_clients::twelvelabs::TwelveLabsClientOptions client;
  client.api_key = std::move(*options.api_key);
  client.timeout = timeout;
  // Names are checked one by one before the client exists, so a wrong argument fails construction
  // instead of being dropped.
  for (const auto& [k, v] : client_kwargs.items()) {
    // Already set from the retry configuration above, so the entry is passed over rather than
    // reported as unknown.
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

// Defined here because the header only forward-declares the client, and the unique_ptr needs its
// complete type to delete it.
TwelveLabsEMInvoker::~TwelveLabsEMInvoker() = default;

// Requires `content` to hold the list alternative; std::get throws std::bad_variant_access
// otherwise.
Task<std::vector<Vector>> TwelveLabsEMInvoker::_invoke(const EMRequestContent& content,
                                                       const Json& hyperparameters) {
  const auto& items = std::get<std::vector<EMContent>>(content);
  std::vector<Task<Vector>> calls;
  calls.reserve(items.size());
  for (const auto& item : items) calls.push_back(_invoke_single_content(item, hyperparameters));
  // An empty input gives an empty result without any request.
  if (calls.empty()) co_return std::vector<Vector>{};
  co_return co_await qorv_core::parallel_gather(std::move(calls));
}

// `content` is taken by value because a tuple of texts is rewritten into a single string below.
Task<Vector> TwelveLabsEMInvoker::_invoke_single_content(EMContent content,
                                                         const Json& hyperparameters) {
  namespace tl = schema::twelvelabs;
  if (auto* members = std::get_if<std::vector<EMContentPart>>(&content)) {
    // An empty tuple also counts as texts only, since all_of over no elements is true.
    const bool texts_only = std::all_of(members->begin(), members->end(), [](const auto& m) {
      return std::holds_alternative<std::string>(m);
    });
    if (!texts_only) co_return co_await _embed_mix_modality(std::move(*members), hyperparameters);
    _logger().warning("Tuple of text content provided, embedding as single modality.");
    // Two texts become one string and so one vector, not two. The assignment replaces the tuple
    // inside `content`, so `members` must not be used after it.
    content = twelvelabs::join_texts(*members);
  }
  // The tuple case has either returned or become a string by now, so the content is a text or an
  // attachment.
  const EMContentPart part = std::holds_alternative<std::string>(content)
                                 ? EMContentPart(std::get<std::string>(content))
                                 : EMContentPart(std::get<AttachmentPtr>(content));
  const Json parsed = _parse_content(part);
  const std::string input_key = parsed[std::string(tl::Key::INPUT_KEY)].get<std::string>();
  // Kept until the answer arrives, where it names the field that embed_vector reads.
  const std::string output_key = parsed[std::string(tl::Key::OUTPUT_KEY)].get<std::string>();
  Json request = twelvelabs::request_of(parsed);

  const auto* attachment = std::get_if<AttachmentPtr>(&content);
  // Checks the MIME type, as in "video/mp4". The input key tested next also catches a video URL
  // whose MIME type does not say so; either test is enough.
  const bool video_file =
      attachment != nullptr &&
      twelvelabs::has_major_type((*attachment)->mime_type,
                                 qorv_inference::schema::AttachmentType::VIDEO);
  if (video_file || input_key == tl::InputType::VIDEO_URL) {
    co_return co_await _embed_video(std::move(request), hyperparameters);
  }

  Json kwargs = twelvelabs::embed_create_kwargs(model_name(), request, hyperparameters);
  const Json response = co_await client_->embed_create(std::move(kwargs));
  co_return twelvelabs::embed_vector(response, output_key);
}

// The body is complete before the client is called, so a tuple member that cannot be sent fails
// without a request.
Task<Vector> TwelveLabsEMInvoker::_embed_mix_modality(std::vector<EMContentPart> content,
                                                      const Json& hyperparameters) {
  Json body =
      twelvelabs::embed_v2_body(model_name(), _parse_multimodal_input(content), hyperparameters);
  const Json response = co_await client_->embed_v2_create(std::move(body));
  co_return twelvelabs::embed_v2_vector(response);
}

Task<Vector> TwelveLabsEMInvoker::_embed_video(Json content_metadata, const Json& hyperparameters) {
  // Required even if a single vector would come back and need no fusing: the number of vectors is
  // known only once the task has finished.
  if (!vector_fuser) {
    throw qorv_core::ValueError("Vector fuser is required to process video embedding.");
  }
  Json kwargs = twelvelabs::video_task_kwargs(model_name(), content_metadata, hyperparameters);
  std::string task_id = co_await twelvelabs::create_video_task(*client_, std::move(kwargs));
  _logger().info("Video embedding task created with ID: " + task_id);
  // From here on the task exists at the provider, and an exception leaves it there.
  const Json embeddings = co_await _retrieve_video_embedding(std::move(task_id), hyperparameters);
  co_return co_await _parse_video_embedding(embeddings);
}

Task<Json> TwelveLabsEMInvoker::_retrieve_video_embedding(std::string task_id,
                                                          const Json& hyperparameters) {
  qorv_core::Logger logger = _logger();
  // A copy, so assigning `poll_sleep` later does not affect a wait that is already running.
  twelvelabs::PollSleep sleep = poll_sleep;
  co_return co_await twelvelabs::wait_and_retrieve(*client_, std::move(task_id), hyperparameters,
                                                   std::move(logger), std::move(sleep));
}

// `embeddings` is read by reference from the caller's frame, which must stay alive until this
// finishes. The invoker keeps ownership of the fuser and lends a plain pointer.
Task<Vector> TwelveLabsEMInvoker::_parse_video_embedding(const Json& embeddings) const {
  std::vector<Vector> kept = twelvelabs::video_vectors(embeddings);
  co_return co_await twelvelabs::fuse_video_vectors(std::move(kept), vector_fuser.get());
}

Json TwelveLabsEMInvoker::_parse_multimodal_input(const std::vector<EMContentPart>& content) const {
  return twelvelabs::parse_multimodal_input(content);
}

// `content` is dereferenced without a check, so it must not be null; the URL variant below has the
// same precondition.
Json TwelveLabsEMInvoker::_parse_attachment(const AttachmentPtr& content) const {
  return twelvelabs::parse_attachment(*content);
}

Json TwelveLabsEMInvoker::_parse_url_attachment(const AttachmentPtr& content) const {
  return twelvelabs::parse_url_attachment(*content);
}

Json TwelveLabsEMInvoker::_parse_text(const std::string& content) const {
  return twelvelabs::parse_text(content);
}

}  // namespace qorv_inference::em_invoker
