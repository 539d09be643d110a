// What the Anthropic operation tests share: the Anthropic services of an invoker wired to a
// loopback server (the shared test host with the provider's output mapping), and small
// builders of the provider's records.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"
#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/operations_wire_host.hpp"

namespace anthropic_ops_testing {

using qorv_test::run;
using qorv_testing::body_of;

namespace ops = qorv_inference::lm_invoker::operations;
using qorv_core::Json;
using qorv_core::Task;

inline constexpr const char* API_KEY = "sk-ant-test-0123";

class WireHost : public qorv_testing::OperationsWireHost<WireHost, ops::AnthropicOperationsHost,
                                                         qorv_clients::anthropic::Client,
                                                         qorv_clients::anthropic::ClientOptions> {
 public:
  explicit WireHost(std::string base_url, std::string model = "claude-sonnet-4-6")
      : OperationsWireHost(std::move(base_url), std::move(model), API_KEY, "system") {}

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

  int mapped = 0;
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
