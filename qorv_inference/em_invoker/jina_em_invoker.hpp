// JinaEMInvoker: texts (and, with the multimodal models, images as data URLs) to vectors
// through Jina AI's embeddings API; one request carries every input of a call.
//
//   namespace em = qorv_inference::em_invoker;
//   namespace qs = qorv_inference::schema;
//   auto invoker = std::make_shared<em::JinaEMInvoker>(em::JinaEMInvokerOptions{
//       .model_name = "jina-embeddings-v3", .api_key = qorv_core::Secret(key)});
//   std::vector<qs::EMContent> texts = {"first", "second"};
//   std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "qorv_core/secret.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"

namespace qorv_clients {
class JsonClient;
}  // namespace qorv_clients

namespace qorv_inference::em_invoker {

// The Jina models that take images (whole-name, case-sensitive match).
const std::set<std::string, std::less<>>& MULTIMODAL_MODELS();

struct JinaEMInvokerOptions {
  std::string model_name{};
  // None or empty: JINA_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::string base_url = std::string(constants::JINA_DEFAULT_URL);
  // Further request-body fields, applied after the hyperparameters.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class JinaEMInvoker final : public BaseEMInvoker {
 public:
  using Options = JinaEMInvokerOptions;

  // ValueError "If `api_key` is not provided, the `JINA_API_KEY` environment variable must
  // be set." without a key.
  explicit JinaEMInvoker(Options options);
  ~JinaEMInvoker() override;

  std::string class_name() const override { return "JinaEMInvoker"; }

  qorv_core::Json _parse_text(const std::string& content) const override;
  // ValueError "The '<model>' model does not support attachments." for a text-only model.
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  qorv_core::Json model_kwargs = qorv_core::empty_json_object();
  bool _is_multimodal = false;

 private:
  std::unique_ptr<qorv_clients::JsonClient> client_;
};

}  // namespace qorv_inference::em_invoker
