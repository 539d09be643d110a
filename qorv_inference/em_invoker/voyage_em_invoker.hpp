// VoyageEMInvoker: texts, images and videos to vectors with Voyage AI. The model name picks
// the operation once: "voyage-multimodal..." the multimodal one (a tuple is one vector),
// "voyage-context..." the contextualized one (each text one document of one chunk), any other
// the standard text embedding. One request per call; vectors placed by the answer's indexes.
//
//   auto invoker = std::make_shared<qorv_inference::em_invoker::VoyageEMInvoker>(
//       qorv_inference::em_invoker::VoyageEMInvokerOptions{
//           .model_name = "voyage-3.5", .api_key = qorv_core::Secret("key")});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/schema/voyage.hpp"

namespace qorv_clients::voyage {
class VoyageClient;
}  // namespace qorv_clients::voyage

namespace qorv_inference::em_invoker {

// The client operation of each mode.
const std::map<schema::voyage::EmbedMode, std::string>& EMBED_METHOD_MAP();

struct VoyageEMInvokerOptions {
  std::string model_name{};
  // None or empty: VOYAGE_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Client arguments: `base_url`; `timeout` and `max_retries` are always the invoker's.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
  // A VoyageInputType value, or none (sent as null).
  std::optional<std::string> input_type = std::string("query");
};

class VoyageEMInvoker final : public BaseEMInvoker {
 public:
  using Options = VoyageEMInvokerOptions;

  // ValueError "If `api_key` is not provided, the `VOYAGE_API_KEY` environment variable must
  // be set." without a key; ValueError for an input type that is no VoyageInputType;
  // TypeError for an `api_key` entry in `model_kwargs`.
  explicit VoyageEMInvoker(Options options);
  ~VoyageEMInvoker() override;

  std::string class_name() const override { return "VoyageEMInvoker"; }

  EMRequestContent _format_content(
      std::vector<qorv_inference::schema::EMContent> content) const override;
  // ValueError "The '<model>' model does not support attachments." outside multimodal mode.
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_url_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_text(const std::string& content) const override;
  // ProviderInvalidArgsError for a set "enable_auto_chunking", before any request.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  std::optional<std::string> input_type{};
  // The client arguments it was built with.
  qorv_core::Json client_kwargs = qorv_core::empty_json_object();
  schema::voyage::EmbedMode _embed_mode = schema::voyage::EmbedMode::STANDARD;

 private:
  std::unique_ptr<qorv_clients::voyage::VoyageClient> client_;
};

}  // namespace qorv_inference::em_invoker
