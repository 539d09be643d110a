// What the operation tests of every provider share: a host of a provider's operation
// services wired to a loopback server, with one real wire client per client scope (as the
// ephemeral lifecycle has it) over plain HTTP or TLS, and the invoker's input preparation.
// A provider's test host adds only its own formatting and output mapping.
//
//   class WireHost : public qorv_testing::OperationsWireHost<WireHost, ops::OpenAIOperationsHost,
//                                                           openai::Client, openai::ClientOptions>
//                                                           {
//    public:
//     explicit WireHost(std::string base_url)
//         : OperationsWireHost(std::move(base_url), "gpt-4.1-mini", "sk-test", "instructions") {}
//     ...  // format_messages, process_standard_output
//   };
//   WireHost host = WireHost::tls(server.url("/v1"));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/json/reader.hpp"
#include "tests/testing/client_scope.hpp"
#include "tests/testing/http_server.hpp"

namespace qorv_testing {

// `Host` is the provider's operations host interface, `Derived` the test host built on this.
template <class Derived, class Host, class Client, class ClientOptions>
class OperationsWireHost : public Host {
 public:
  // Over TLS, trusting the test certificate.
  static Derived tls(std::string base_url) {
    Derived host(std::move(base_url));
    host.tls_ = true;
    return host;
  }

  std::string model_name() const override { return model_; }

  qorv_core::Task<void> with_client(std::function<qorv_core::Task<void>(Client&)> block) override {
    // A transport of this call's own: its connections belong to this call's event loop.
    std::shared_ptr<qorv_support::http::Client> http = scope_transport(tls_);
    ClientOptions options;
    options.api_key = qorv_core::Secret(api_key_);
    options.base_url = base_url_;
    options.timeout = std::chrono::seconds(5);
    options.http_client = http;
    auto client = std::make_unique<Client>(std::move(options));
    ++scopes_opened;
    co_await run_client_scope(*client, std::move(http), std::move(block), scopes_closed);
  }

  // The input preparation's outcome as the invoker gives it: the leading system text under
  // the provider's key, the built-in configuration, then the hyperparameters (or the
  // defaults).
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> process_input(
      const qorv_inference::schema::LMInput& input,
      const qorv_core::Json& hyperparameters) override {
    ++prepared;
    if (refuse_input) throw qorv_core::ValueError("Unsupported attachment type: audio.");
    std::vector<qorv_inference::schema::Message> messages =
        qorv_inference::schema::to_messages(input);
    qorv_core::Json config = qorv_core::Json::object();
    if (!messages.empty() && messages.front().role == qorv_inference::schema::MessageRole::SYSTEM &&
        !messages.front().contents.empty() &&
        std::holds_alternative<std::string>(messages.front().contents.front())) {
      config[system_key_] = std::get<std::string>(messages.front().contents.front());
      messages.erase(messages.begin());
    }
    for (const auto& [key, value] : builtin_config.items()) config[key] = value;
    const qorv_core::Json& layer = hyperparameters.is_null() ? default_config : hyperparameters;
    for (const auto& [key, value] : layer.items()) config[key] = value;
    return {std::move(messages), std::move(config)};
  }

  qorv_core::Json builtin_config = qorv_core::Json::object();
  qorv_core::Json default_config = qorv_core::Json::object();
  bool refuse_input = false;
  int prepared = 0;
  int scopes_opened = 0;
  int scopes_closed = 0;

 protected:
  OperationsWireHost(std::string base_url, std::string model, std::string api_key,
                     std::string system_key)
      : base_url_(std::move(base_url)),
        model_(std::move(model)),
        api_key_(std::move(api_key)),
        system_key_(std::move(system_key)) {}

 private:
  std::string base_url_;
  std::string model_;
  std::string api_key_;
  std::string system_key_;
  bool tls_ = false;
};

// The JSON body of a received request.
inline qorv_core::Json body_of(const ReceivedRequest& request) {
  return qorv_support::json::loads(request.body);
}

}  // namespace qorv_testing
