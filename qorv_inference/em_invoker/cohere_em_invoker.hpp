// CohereEMInvoker: texts (and, with the v3.0 and v4.0 models, images as data URLs) to vectors
// through Cohere's v2 embed API; one request per call, or one per run of one modality when a
// v3.0 model gets texts and images mixed.
//
//   auto invoker = std::make_shared<qorv_inference::em_invoker::CohereEMInvoker>(
//       qorv_inference::em_invoker::CohereEMInvokerOptions{
//           .model_name = "embed-v4.0", .api_key = qorv_core::Secret("key")});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"

namespace qorv_clients::cohere {
class CohereClient;
}  // namespace qorv_clients::cohere

namespace qorv_inference::em_invoker {

// A model whose name ends with one of these embeds images.
inline constexpr std::array<std::string_view, 2> MULTIMODAL_MODEL_VERSION = {"v3.0", "v4.0"};

struct CohereEMInvokerOptions {
  std::string model_name{};
  // None: COHERE_API_KEY, read by the client.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // None: `base_url` of `model_kwargs`, else Cohere's own endpoint.
  std::optional<std::string> base_url = std::nullopt;
  // Client arguments: `base_url`; `timeout` is always the retry configuration's.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
  // A value of CohereInputType; sent with every request.
  std::string input_type = "search_document";
};

class CohereEMInvoker final : public BaseEMInvoker {
 public:
  using Options = CohereEMInvokerOptions;

  // ValueError for an input type that is no CohereInputType; TypeError for an `api_key`
  // entry in `model_kwargs`.
  explicit CohereEMInvoker(Options options);
  ~CohereEMInvoker() override;

  std::string class_name() const override { return "CohereEMInvoker"; }

  // Writes `input_type`, replacing the caller's.
  qorv_core::Json _format_hyperparameters(qorv_core::Json hyperparameters,
                                          bool is_list_input) const override;
  // The data URL; ValueError "The '<model>' model does not support attachments." otherwise.
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  // TypeError for a hyperparameter "texts", "images" or "model", before any request.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  std::string input_type{};
  // The client arguments it was built with (`timeout`, `base_url`).
  qorv_core::Json client_kwargs = qorv_core::empty_json_object();
  bool _is_multimodal = false;

 private:
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> embed(qorv_core::Json body,
                                                                     std::size_t count);

  std::unique_ptr<qorv_clients::cohere::CohereClient> client_;
};

}  // namespace qorv_inference::em_invoker
