// What the Anthropic operation tests share: the Anthropic services of an invoker wired to a
// loopback server (one real wire client per client scope, as the ephemeral lifecycle has it,
// with the provider's output mapping), and small builders of the provider's records.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"
#include "qorv_support/json/reader.hpp"
#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"
#include "tests/testing/client_scope.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace anthropic_ops_testing {

using qorv_test::run;

namespace ops = qorv_inference::lm_invoker::operations;
using qorv_core::Json;
using qorv_core::Task;

inline constexpr const char* API_KEY = "sk-ant-test-0123";

class WireHost : public ops::AnthropicOperationsHost {
 public:
  explicit WireHost(std::string base_url, std::string model = "claude-sonnet-4-6")
      : base_url_(std::move(base_url)), model_(std::move(model)) {}
  // Over TLS, trusting the test certificate.
  static WireHost tls(std::string base_url) {
    WireHost host(std::move(base_url));
    host.tls_ = true;
    return host;
  }

  std::string model_name() const override { return model_; }

  Task<void> with_client(ops::AnthropicClientBlock block) override {
    // A transport of this call's own: its connections belong to this call's event loop.
    std::shared_ptr<qorv_support::http::Client> http = qorv_testing::scope_transport(tls_);
    qorv_clients::anthropic::ClientOptions options{.api_key = qorv_core::Secret(API_KEY),
                                                   .base_url = base_url_,
                                                   .timeout = std::chrono::seconds(5),
                                                   .http_client = http};
    auto client = std::make_unique<qorv_clients::anthropic::Client>(std::move(options));
    ++scopes_opened;
    co_await qorv_testing::run_client_scope(*client, std::move(http), std::move(block),
                                            scopes_closed);
  }

  // The input preparation's outcome as the invoker gives it: the leading system text as
  // "system", the built-in configuration, then the hyperparameters (or the defaults).
  std::pair<std::vector<qorv_inference::schema::Message>, Json> process_input(
      const qorv_inference::schema::LMInput& input, const Json& hyperparameters) override {
    ++prepared;
    if (refuse_input) throw qorv_core::ValueError("Unsupported attachment type: audio.");
    std::vector<qorv_inference::schema::Message> messages =
        qorv_inference::schema::to_messages(input);
    Json config = Json::object();
    if (!messages.empty() && messages.front().role == qorv_inference::schema::MessageRole::SYSTEM &&
        !messages.front().contents.empty() &&
        std::holds_alternative<std::string>(messages.front().contents.front())) {
      config["system"] = std::get<std::string>(messages.front().contents.front());
      messages.erase(messages.begin());
    }
    for (const auto& [key, value] : builtin_config.items()) config[key] = value;
    const Json& layer = hyperparameters.is_null() ? default_config : hyperparameters;
    for (const auto& [key, value] : layer.items()) config[key] = value;
    return {std::move(messages), std::move(config)};
  }

  // One message per input message, each text a text block.
  Json format_messages(const std::vector<qorv_inference::schema::Message>& messages) override {
    Json out = Json::array();
    for (const auto& message : messages) {
      Json content = Json::array();
      for (const auto& item : message.contents) {
        if (const auto* text = std::get_if<std::string>(&item)) {
          content.push_back(Json{{"type", "text"}, {"text", *text}});
        }
      }
      out.push_back(Json{{"role", std::string(qorv_core::enum_text(message.role))},
                         {"content", std::move(content)}});
    }
    return out;
  }

  Task<qorv_inference::schema::LMOutput> process_standard_output(Json message) override {
    ++mapped;
    co_return qorv_inference::lm_invoker::anthropic::process_standard_output(message, {});
  }

  Json builtin_config = Json::object();
  Json default_config = Json::object();
  bool refuse_input = false;
  int prepared = 0;
  int mapped = 0;
  int scopes_opened = 0;
  int scopes_closed = 0;

 private:
  std::string base_url_;
  std::string model_;
  bool tls_ = false;
};

inline qorv_testing::ScriptedResponse json_answer(const Json& body, int status = 200) {
  return qorv_testing::ScriptedResponse::json(status, qorv_support::json::dumps(body));
}

// The provider's error body for a status.
inline qorv_testing::ScriptedResponse error_answer(int status, const std::string& type,
                                                   const std::string& message) {
  return json_answer(Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}},
                     status);
}

inline Json body_of(const qorv_testing::ReceivedRequest& request) {
  return qorv_support::json::loads(request.body);
}

// A finished message answering with one text.
inline Json message_record(const std::string& id, const std::string& text) {
  return Json{{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-sonnet-4-6"},
              {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"stop_sequence", nullptr},
              {"usage", Json{{"input_tokens", 10},
                             {"cache_creation_input_tokens", 0},
                             {"cache_read_input_tokens", 4},
                             {"output_tokens", 3}}}};
}

}  // namespace anthropic_ops_testing
