// Defines a module to interact with TwelveLabs embedding models.
//
// TwelveLabsEMInvoker: texts, images, audio and videos to vectors in one space. Each content
// of a call is its own request, all sent together, at most 100 in flight at once (the
// client's connection pool; the rest wait for a free one); a tuple of texts and images is one
// request on the models that take mixed input ("marengo3.0"); a video is an embedding task
// that is created, waited for and read back, its whole-video vectors fused into one (a
// vector fuser is required). The invocation's time-out bounds the whole task: raise it for
// videos.
//
//   auto invoker = std::make_shared<qorv_inference::em_invoker::TwelveLabsEMInvoker>(
//       qorv_inference::em_invoker::TwelveLabsEMInvokerOptions{
//           .model_name = "marengo3.0", .api_key = qorv_core::Secret("key")});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/schema/twelvelabs.hpp"

namespace qorv_clients::twelvelabs {
class TwelveLabsClient;
}  // namespace qorv_clients::twelvelabs

namespace qorv_inference::em_invoker {

// Models that embed a tuple of texts and images natively, as one request.
inline constexpr std::array<std::string_view, 1> MIX_MODALITY_MODELS = {"marengo3.0"};
// Hyperparameter keys of the video path; the other calls never receive them.
inline constexpr std::array<std::string_view, 4> VIDEO_EMBEDDING_PARAMS = {
    schema::twelvelabs::VideoEmbeddingParams::VIDEO_EMBED_CREATE_PARAMS,
    schema::twelvelabs::VideoEmbeddingParams::VIDEO_EMBED_RETRIEVE_PARAMS,
    schema::twelvelabs::VideoEmbeddingParams::VIDEO_EMBEDDING_OPTIONS,
    schema::twelvelabs::VideoEmbeddingParams::WAIT_FOR_DONE_PARAMS};

struct TwelveLabsEMInvokerOptions {
  std::string model_name{};
  // None or empty: TWELVELABS_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Client arguments: `base_url`; `timeout` is always the retry configuration's.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class TwelveLabsEMInvoker final : public BaseEMInvoker {
 public:
  using Options = TwelveLabsEMInvokerOptions;
  using Clock = std::chrono::steady_clock;

  // ValueError "If `api_key` is not provided, the `TWELVELABS_API_KEY` environment variable
  // must be set." without a key, before anything else; TypeError for a client argument the
  // client does not take ("api_key" repeated, or an unknown one).
  explicit TwelveLabsEMInvoker(Options options);
  ~TwelveLabsEMInvoker() override;

  std::string class_name() const override { return "TwelveLabsEMInvoker"; }

  // One request per content, all at once; vectors in input order.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;
  qorv_core::Task<qorv_inference::schema::Vector> _invoke_single_content(
      qorv_inference::schema::EMContent content, const qorv_core::Json& hyperparameters);
  // One embed-v2 request for a tuple holding an image.
  qorv_core::Task<qorv_inference::schema::Vector> _embed_mix_modality(
      std::vector<qorv_inference::schema::EMContentPart> content,
      const qorv_core::Json& hyperparameters);
  // Create, wait for and read back one video embedding task. ValueError "Vector fuser is
  // required to process video embedding." without a fuser, before any request.
  qorv_core::Task<qorv_inference::schema::Vector> _embed_video(
      qorv_core::Json content_metadata, const qorv_core::Json& hyperparameters);
  // The multi-input request: {"input_text" (when there is a text), "media_sources"}.
  qorv_core::Json _parse_multimodal_input(
      const std::vector<qorv_inference::schema::EMContentPart>& content) const;
  // Waits for the task; RuntimeError "Video embedding task failed with ID: <id>" for a final
  // status other than "ready"; the retrieval answer otherwise.
  qorv_core::Task<qorv_core::Json> _retrieve_video_embedding(
      std::string task_id, const qorv_core::Json& hyperparameters);
  // The video-scope vectors of the answer: one as it is, several fused.
  qorv_core::Task<qorv_inference::schema::Vector> _parse_video_embedding(
      const qorv_core::Json& embeddings) const;
  // {"input_key", "value", "output_key"}; a file's bytes as JSON binary.
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_text(const std::string& content) const override;

  // The client arguments it was built with.
  qorv_core::Json client_kwargs = qorv_core::empty_json_object();
  // The pause between two status checks of a task; none: a real sleep (tests set theirs).
  std::function<qorv_core::Task<void>(Clock::duration)> poll_sleep{};

 private:
  std::unique_ptr<qorv_clients::twelvelabs::TwelveLabsClient> client_;
};

}  // namespace qorv_inference::em_invoker
