// OpenAIEMInvoker: texts to vectors through the OpenAI Embeddings API, or any endpoint that
// speaks it (point `base_url` at it). One request carries every input of a call.
//
//   namespace em = qorv_inference::em_invoker;
//   namespace qs = qorv_inference::schema;
//   auto invoker = std::make_shared<em::OpenAIEMInvoker>(em::OpenAIEMInvokerOptions{
//       .model_name = "text-embedding-3-small", .api_key = qorv_core::Secret(key)});
//   std::vector<qs::EMContent> texts = {"first", "second"};
//   std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_clients/key_variables.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/invoker_core/openai_client_settings.hpp"

namespace qorv_clients::openai {
class Client;
}  // namespace qorv_clients::openai

namespace qorv_inference::em_invoker {

using OpenAIEMClient = client_management::HookedClient<qorv_clients::openai::Client>;

struct OpenAIEMInvokerOptions {
  std::string model_name{};
  // None: the client reads OPENAI_API_KEY; an endpoint that needs no key takes any placeholder.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::string base_url = std::string(constants::OPENAI_DEFAULT_URL);
  // Client construction options: "organization", "project", "default_headers"; "api_key",
  // "base_url", "timeout" and "max_retries" are always the invoker's own.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class OpenAIEMInvoker : public client_management::PersistentClientMixin<OpenAIEMClient>,
                        public BaseEMInvoker {
 public:
  using Options = OpenAIEMInvokerOptions;

  explicit OpenAIEMInvoker(Options options);
  ~OpenAIEMInvoker() override;

  std::string class_name() const override { return "OpenAIEMInvoker"; }

  // The keyword map every client is built from (the key only as its fingerprint); also the
  // connection identity a shared ClientManager compares.
  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }

  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

 protected:
  struct SharedTag {};
  struct Construction {
    std::optional<qorv_core::Secret> api_key{};
    std::string base_url{};
    std::optional<qorv_core::Json> model_kwargs{};
    qorv_clients::KeyVariable key_env{};
  };
  // For subclasses on the same client and request (Azure): keeps the base options; the
  // concrete class then calls _init_shared_attributes, so the construction steps see its
  // class name.
  OpenAIEMInvoker(SharedTag, BaseEMInvokerOptions base);
  // The base construction, the client settings, then the client's registration.
  void _init_shared_attributes(Construction construction);

  std::shared_ptr<OpenAIEMClient> _create_client() override;

 private:
  invoker_core::OpenAIClientSettings client_settings_{};
};

}  // namespace qorv_inference::em_invoker
