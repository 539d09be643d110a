// A LangChain chat model over the SDK's Chat Completions wire client, registered as
// "qorv_inference.ChatCompletions", so that a LangChain model id reaches any endpoint that
// speaks the Chat Completions API.
//
//   qorv_core::Kwargs kwargs{{"model", "gpt-4.1-mini"},
//                            {"base_url", "http://localhost:11434/v1"}, {"timeout", 30.0}};
//   auto model = qorv_inference::utils::load_langchain_model(
//       qorv_inference::utils::CHAT_COMPLETIONS_CLASS_PATH, "gpt-4.1-mini", {});
#pragma once

#include <memory>
#include <string_view>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/utils/langchain_chat_model.hpp"

namespace qorv_inference::utils {

inline constexpr std::string_view CHAT_COMPLETIONS_CLASS_PATH = "qorv_inference.ChatCompletions";

// Keywords: "model" (required), "api_key" (text or Secret; none: OPENAI_API_KEY), "base_url"
// (the OpenAI API by default), "timeout" (seconds; none: unbounded), "max_retries" (the
// client never retries: retries are the invoker's); any other entry is a request field of
// every call (a call's own keyword of the same name wins). TypeError for a wrong type.
std::shared_ptr<langchain::BaseChatModel> make_chat_completions_model(
    const qorv_core::Kwargs& kwargs);

}  // namespace qorv_inference::utils
