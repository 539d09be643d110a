// The xai component: the gRPC transport (qorv_clients/grpc/), the xAI client over it
// (qorv_clients/xai/) behind the invoker's SDK seam, and the packages they stand in for. Its
// link option keeps this unit in the program (nothing else refers to it).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qorv_clients/xai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/lm_invoker/xai/sdk.hpp"

namespace {

using qorv_core::Json;
namespace sdk = qorv_inference::lm_invoker::xai;

class ChunkStream final : public sdk::SdkChunkStream {
 public:
  explicit ChunkStream(qorv_clients::xai::ChunkStream stream) : stream_(std::move(stream)) {}
  qorv_core::Task<std::optional<Json>> next() override { return stream_.next(); }

 private:
  qorv_clients::xai::ChunkStream stream_;
};

class Client final : public sdk::SdkClient {
 public:
  explicit Client(qorv_clients::xai::ClientOptions options) : client_(std::move(options)) {}
  qorv_core::Task<Json> chat_sample(Json kwargs) override {
    return client_.chat_sample(std::move(kwargs));
  }
  std::unique_ptr<sdk::SdkChunkStream> chat_stream(Json kwargs) override {
    return std::make_unique<ChunkStream>(client_.chat_stream(std::move(kwargs)));
  }
  qorv_core::Task<Json> image_sample(const Json& kwargs) override {
    return client_.image_sample(kwargs);
  }
  qorv_core::Task<Json> get_language_model(std::string name) override {
    return client_.get_language_model(std::move(name));
  }
  qorv_core::Task<Json> get_image_generation_model(std::string name) override {
    return client_.get_image_generation_model(std::move(name));
  }
  qorv_core::Task<Json> files_upload(std::string data, std::string filename) override {
    return client_.files_upload(std::move(data), std::move(filename));
  }
  qorv_core::Task<Json> files_list() override { return client_.files_list(); }
  qorv_core::Task<Json> files_get(std::string file_id) override {
    return client_.files_get(std::move(file_id));
  }
  qorv_core::Task<std::string> files_content(std::string file_id) override {
    return client_.files_content(std::move(file_id));
  }
  qorv_core::Task<Json> files_delete(std::string file_id) override {
    return client_.files_delete(std::move(file_id));
  }

 private:
  qorv_clients::xai::Client client_;
};

// The client parameters as the client's options; a name the client does not take is the
// SDK's TypeError.
qorv_clients::xai::ClientOptions client_options(const Json& params,
                                                const std::optional<qorv_core::Secret>& key) {
  qorv_clients::xai::ClientOptions options;
  options.api_key = key;
  for (const auto& [name, value] : params.items()) {
    if (name == "timeout") {
      if (!value.is_null()) options.timeout = value.get<double>();
    } else if (name == "channel_options") {
      for (const auto& pair : value) {
        options.channel_options.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<int>());
      }
    } else if (name == "api_host") {
      options.api_host = value.get<std::string>();
    } else if (name == "metadata") {
      for (const auto& pair : value) {
        options.metadata.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    } else if (name == "use_insecure_channel") {
      options.use_insecure_channel = value.get<bool>();
    } else if (name == "root_certificates") {
      options.root_certificates = value.get<std::string>();
    } else {
      throw qorv_core::TypeError("Client.__init__() got an unexpected keyword argument '" + name +
                                 "'");
    }
  }
  return options;
}

std::unique_ptr<sdk::SdkClient> make_client(const Json& params,
                                            const std::optional<qorv_core::Secret>& key) {
  return std::make_unique<Client>(client_options(params, key));
}

// Ahead of the default priority: an invoker the program constructs at namespace scope, in
// whichever unit, finds the client factory and the packages already there.
struct Installer {
  Installer() {
    qorv_core::provide_optional_packages({"grpc", "xai_sdk"});
    sdk::install_sdk_client_factory(&make_client);
  }
};
[[maybe_unused]] [[gnu::init_priority(1000)]] const Installer installer;

}  // namespace

extern "C" void qorv_inference_xai_component() {}
