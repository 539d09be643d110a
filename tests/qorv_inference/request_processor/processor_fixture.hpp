// What the request-processor tests share: Chat Completions bodies, invokers of the real
// Chat Completions class built against one loopback server, prompt builders.
#pragma once

#include <memory>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace request_processor_fixture {

// Body of a finished, non-streamed reply with one choice holding the text. The usage numbers agree
// with each other: 3 prompt and 1 completion token make 4.
inline std::string completion(const std::string& text) {
  using qorv_core::Json;
  return Json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", "m"},
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", Json{{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", "stop"}}})},
      {"usage", Json{{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}
      .dump();
}

// An answer that asks for the tool "add".
inline std::string tool_call_completion(const std::string& call_id) {
  using qorv_core::Json;
  // The protocol carries the arguments as a string of JSON, not as a nested object, hence the raw
  // literal. The id is a parameter so that repeated calls in one conversation can differ.
  Json call{{"id", call_id},
            {"type", "function"},
            {"function", Json{{"name", "add"}, {"arguments", R"({"x": 1, "y": 2})"}}}};
  // A reply that only calls tools has null content, and its finish reason is "tool_calls" instead
  // of "stop".
  return Json{{"id", "chatcmpl-2"},
              {"object", "chat.completion"},
              {"model", "m"},
              {"choices", Json::array({Json{{"index", 0},
                                            {"message", Json{{"role", "assistant"},
                                                             {"content", nullptr},
                                                             {"tool_calls", Json::array({call})}}},
                                            {"finish_reason", "tool_calls"}}})}}
      .dump();
}

// Scripts one successful exchange. The method and target are those a Chat Completions client uses
// below the /v1 base passed in invoker_for.
inline qorv_testing::Exchange answer(const std::string& text) {
  return {.method = "POST",
          .target = "/v1/chat/completions",
          .response = qorv_testing::ScriptedResponse::json(200, completion(text))};
}

// Scripts one refused exchange. The body is the same for every status, so a test picks the
// resulting error type by the status alone.
inline qorv_testing::Exchange failure(int status) {
  return {.method = "POST",
          .target = "/v1/chat/completions",
          .response = qorv_testing::ScriptedResponse::json(
              status, R"({"error": {"message": "refused", "type": "x", "code": null}})")};
}

// A streamed answer of `deltas`; `complete` false: the connection is reset after the last
// delta, before the end of the stream.
inline qorv_testing::Exchange streamed(const std::vector<std::string>& deltas,
                                       bool complete = true) {
  // Holds one chunk per delta, plus the end marker for a complete stream: two deltas give three
  // payloads when complete and two when not.
  std::vector<std::string> payloads;
  for (const std::string& delta : deltas) {
    payloads.push_back(
        qorv_core::Json{{"id", "c"},
             {"object", "chat.completion.chunk"},
             {"model", "m"},
             {"choices", qorv_core::Json::array({qorv_core::Json{{"index", 0}, {"delta", qorv_core::Json{{"content", delta}}}}})}}
            .dump());
  }
  // Leaving out the marker is half of a broken stream; the reset below is the other half.
  if (complete) payloads.push_back("[DONE]");
  auto response =
      qorv_testing::ScriptedResponse::sse(qorv_testing::ScriptedResponse::sse_transcript(payloads));
  // The ending has to be set before the response is moved into the exchange.
  if (!complete) response.then(qorv_testing::ScriptedResponse::End::RESET);
  return {.method = "POST", .target = "/v1/chat/completions", .response = std::move(response)};
}

// A Chat Completions invoker of model `name` against `server`, with one kept client.
inline std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker> invoker_for(
    const qorv_testing::ScriptedHttpServer& server, const std::string& name = "m",
    qorv_core::Kwargs config = {}) {
  // config is a by-value copy, so the caller's object stays as it was. Other entries, such as a
  // retry_config, are kept, while client_config is replaced with the one meant for the test
  // server.
  config.set("client_config", qorv_core::Value(qorv_testing::trusting_client_config()));
  // The model id is put together from the provider, the server's base URL and the model name, so
  // requests go to the loopback server and a test can recognise an invoker by its name.
  return qorv_inference::lm_invoker::build_lm_invoker(
      "openai-chat-completions/" + server.url("/v1") + ":" + name,
      qorv_core::Value(qorv_core::Json("sk-test")), config);
}

// Returns a shared pointer because processors and their copies hold the same builder, and tests
// compare it by identity. The user template comes first, since many tests need no system text.
inline std::shared_ptr<qorv_inference::prompt_builder::PromptBuilder> prompt(
    std::string user_template, std::string system_template = "") {
  qorv_inference::prompt_builder::PromptBuilderOptions o;
  o.system_template = std::move(system_template);
  o.user_template = std::move(user_template);
  return std::make_shared<qorv_inference::prompt_builder::PromptBuilder>(o);
}

// Parsing the body lets tests compare single fields without depending on key order or spacing in
// the sent text.
inline qorv_core::Json body_of(const qorv_testing::ReceivedRequest& request) {
  return qorv_core::Json::parse(request.body);
}

}  // namespace request_processor_fixture
