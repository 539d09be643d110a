// HuggingFaceEMInvoker: texts to vectors with Hugging Face inference feature extraction, one
// request per text, all of a call sent together, at most 100 in flight at once (the client's
// connection pool; the rest wait for a free one).
//
//   auto invoker = std::make_shared<qorv_inference::em_invoker::HuggingFaceEMInvoker>(
//       qorv_inference::em_invoker::HuggingFaceEMInvokerOptions{
//           .model_name = "BAAI/bge-small-en-v1.5", .api_key = qorv_core::Secret("hf_token")});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"

namespace qorv_clients::huggingface {
class HuggingFaceClient;
}  // namespace qorv_clients::huggingface

namespace qorv_inference::em_invoker {

struct HuggingFaceEMInvokerOptions {
  // A Hub model id ("owner/model"), or an endpoint URL.
  std::string model_name{};
  // None or empty: HF_TOKEN, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Client arguments: `base_url`, an endpoint serving the model.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class HuggingFaceEMInvoker final : public BaseEMInvoker {
 public:
  using Options = HuggingFaceEMInvokerOptions;

  // ValueError "If `api_key` is not provided, the `HF_TOKEN` environment variable must be
  // set." without a key; ValueError naming a model id that is no Hub id; TypeError for a
  // `model` or `token` entry in `model_kwargs`.
  explicit HuggingFaceEMInvoker(Options options);
  ~HuggingFaceEMInvoker() override;

  std::string class_name() const override { return "HuggingFaceEMInvoker"; }

  // One vector per text: a 1 x d answer is flattened; any other shape is refused, naming it.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;
  // Closes the client's connections; the client stays.
  qorv_core::Task<void> release_resources() override;

  qorv_core::Json _model_kwargs = qorv_core::empty_json_object();
  // Where the requests go.
  const std::string& url() const noexcept;

 private:
  qorv_core::Task<qorv_inference::schema::Vector> extract(std::string text,
                                                          qorv_core::Json hyperparameters);

  std::unique_ptr<qorv_clients::huggingface::HuggingFaceClient> client_;
};

}  // namespace qorv_inference::em_invoker
