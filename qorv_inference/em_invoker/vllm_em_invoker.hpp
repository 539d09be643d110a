// VLLMEMInvoker: texts, images and audio to vectors with a model served by a vLLM server,
// through its embeddings endpoint in the chat-message form: one request per input, all in
// flight together; a tuple input is one message of several parts, embedded as one vector.
//
//   auto invoker = std::make_shared<VLLMEMInvoker>(VLLMEMInvokerOptions{
//       .model_name = "my-embedder", .base_url = "https://vllm.internal/v1"});
//   std::vector<qorv_inference::schema::EMContent> inputs = {"a caption", image};
//   std::vector<qorv_inference::schema::Vector> vectors = co_await
//   invoker->invoke(std::move(inputs));
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"

namespace qorv_clients {
class JsonClient;
}  // namespace qorv_clients

namespace qorv_inference::em_invoker {

// Requests one invoker keeps in flight at once unless `model_kwargs` says otherwise: a large
// batch waits for a free connection instead of opening one per input.
inline constexpr std::size_t VLLM_DEFAULT_MAX_CONNECTIONS = 100;

struct VLLMEMInvokerOptions {
  std::string model_name{};
  std::string base_url{};
  // Sent as "Authorization: Bearer <key>" when given and not empty.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Further options of the HTTP client: only the limits of its connection pool,
  // {"limits": {"max_connections": n or None, "max_keepalive_connections": n or None}}
  // (defaults 100 and 20). The base URL, headers and time-out are the invoker's; any other
  // entry is a TypeError naming it.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class VLLMEMInvoker final : public BaseEMInvoker {
 public:
  using Options = VLLMEMInvokerOptions;

  explicit VLLMEMInvoker(Options options);
  ~VLLMEMInvoker() override;

  std::string class_name() const override { return "VLLMEMInvoker"; }

  // One list of one user message per item, its parts in the item's order.
  EMRequestContent _format_content(
      std::vector<qorv_inference::schema::EMContent> content) const override;
  qorv_core::Json _parse_text(const std::string& content) const override;
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  // One request per item, concurrently; the first failure cancels the others.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;
  qorv_core::Task<qorv_inference::schema::Vector> _invoke_single(
      qorv_core::Json item, const qorv_core::Json& hyperparameters);

  // The pool's limit on requests in flight; none: unbounded.
  std::optional<std::size_t> max_connections() const noexcept;

 private:
  std::unique_ptr<qorv_clients::JsonClient> client_;
};

}  // namespace qorv_inference::em_invoker
