// What the answer tests share: an SDK client of the fake server, the answer it gives next, and
// how a call ended.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/xai/sdk.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"

namespace xai_answer_fixture {

inline std::unique_ptr<qorv_inference::lm_invoker::xai::SdkClient> client() {
  const auto& servers = xai_testing::Servers::get();
  return qorv_inference::lm_invoker::xai::make_sdk_client(
      qorv_core::Json{{"api_host", "127.0.0.1:" + std::to_string(servers.plain_port)},
                      {"use_insecure_channel", true}},
      qorv_core::Secret("xai-test-key"));
}

inline const qorv_core::Json& kwargs() {
  static const qorv_core::Json made = {{"model", "grok-4"}};
  return made;
}

inline void answer_with(const xai_api::GetChatCompletionResponse& response) {
  auto& state = xai_testing::Servers::get().state;
  state.reset();
  std::lock_guard lock(state.mutex);
  state.response = response;
}

// The class and message a call ended with.
inline std::string ending(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::Exception& e) {
    return e.class_name() + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// The recorded answers, and one around their edges: enumeration numbers no name is known for,
// a call without a function, an output without a message, texts joined over outputs, an empty
// usage, a time.
inline std::vector<std::pair<std::string, xai_api::GetChatCompletionResponse>> answers() {
  std::vector<std::pair<std::string, xai_api::GetChatCompletionResponse>> out;
  for (const char* name : {"text", "reasoning", "tool_call", "code_execution", "citations"}) {
    out.emplace_back(name, xai_testing::response_fixture(name));
  }
  out.emplace_back("edges", xai_testing::message_of_json<xai_api::GetChatCompletionResponse>(
                                R"({"outputs": [
      {"finish_reason": 42, "message": {"role": 77, "content": "a",
       "tool_calls": [{"id": "t1", "type": 99}, {"type": "TOOL_CALL_TYPE_MCP_TOOL",
        "function": {"name": "n", "arguments": "{}"}}]}},
      {"finish_reason": "REASON_MAX_LEN"},
      {"message": {"role": "ROLE_ASSISTANT", "content": "b", "reasoning_content": "r"}},
      {"message": {"role": "ROLE_TOOL"}}],
      "usage": {}, "created": "2026-12-27T10:00:00.5Z", "model": "grok-4"})"));
  return out;
}

}  // namespace xai_answer_fixture
