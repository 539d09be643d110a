#include "qorv_clients/openai/chat_completions.hpp"

#include <string>
#include <utility>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::openai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view PATH = "/chat/completions";
constexpr std::string_view DONE = "[DONE]";

}  // namespace

ChatCompletionChunks::ChatCompletionChunks(FrameStream stream) : stream_(std::move(stream)) {}
ChatCompletionChunks::ChatCompletionChunks(ChatCompletionChunks&&) noexcept = default;
ChatCompletionChunks& ChatCompletionChunks::operator=(ChatCompletionChunks&&) noexcept = default;
ChatCompletionChunks::~ChatCompletionChunks() = default;

void ChatCompletionChunks::close() noexcept {
  stream_.close();
}
int ChatCompletionChunks::status() const noexcept {
  return stream_.status();
}
const qorv_support::http::Headers& ChatCompletionChunks::headers() const noexcept {
  return stream_.headers();
}

Task<std::optional<Json>> ChatCompletionChunks::next() {
  while (!done_) {
    std::optional<Frame> event = co_await stream_.next();
    if (!event) {
      stream_.close();
      throw ProviderError("openai.APIConnectionError",
                          stream_.truncated()
                              ? "The stream was cut inside an event, before its end."
                              : "The stream ended before its end marker [DONE].");
    }
    if (event->data.empty()) continue;  // keep-alive comments and empty events
    if (event->data == DONE) {
      done_ = true;
      stream_.close();
      break;
    }
    bool too_deep = false;
    std::optional<Json> chunk = rest::read_json(event->data, &too_deep);
    if (!chunk) {
      stream_.close();
      ProviderError error("openai.APIError",
                          "The stream sent a chunk that " + rest::unreadable_json(too_deep) + ".");
      error.body = event->data;
      throw error;
    }
    co_return std::move(*chunk);
  }
  co_return std::nullopt;
}

Task<Json> chat_completions_create(Client& client, Json body, RequestOptions options) {
  if (body.contains("stream") && body["stream"] == true) {
    throw qorv_core::ValueError(
        "chat_completions_create does not stream; use chat_completions_stream.");
  }
  Query none;
  co_return co_await client.request_json("POST", std::string(PATH), std::move(none),
                                         std::move(body), std::move(options));
}

Task<ChatCompletionChunks> chat_completions_stream(Client& client, Json body,
                                                   RequestOptions options) {
  body["stream"] = true;
  FrameStream stream = co_await client.rest().stream_sse("POST", std::string(PATH),
                                                         std::move(body), std::move(options));
  co_return ChatCompletionChunks(std::move(stream));
}

}  // namespace qorv_clients::openai
