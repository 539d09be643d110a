// Chat Completions calls of the OpenAI wire client, for OpenAI and every endpoint that
// speaks its Chat Completions API (local servers, gateways, compatible providers).
//
//   qorv_core::Json messages = qorv_core::Json::array({{{"role", "user"}, {"content", "Hi"}}});
//   qorv_core::Json body = {{"model", "gpt-4.1-mini"}, {"messages", messages}};
//   qorv_core::Json completion = co_await qorv_clients::openai::chat_completions_create(client, body);
//   qorv_core::Json request = body;
//   auto chunks = co_await qorv_clients::openai::chat_completions_stream(client, std::move(request));
//   while (auto chunk = co_await chunks.next()) handle(*chunk);
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::openai {

// The chunks of a streamed chat completion: the JSON payload of each "data:" line, up to
// the "[DONE]" line. Chunks are returned as they are, an "error" member included: what it
// means is the caller's to decide. Destroying or closing it closes the connection at once.
class ChatCompletionChunks : public FrameReader {
 public:
  explicit ChatCompletionChunks(FrameStream stream, bool expect_usage = false)
      : FrameReader(std::move(stream)), expect_usage_(expect_usage) {}

  // The next chunk; none after "[DONE]". A payload that is not JSON is an "openai.APIError";
  // a body that ends before "[DONE]" (the connection cut or closed early) is an
  // "openai.APIConnectionError", so a partial answer is never taken for a whole one. Several
  // compatible servers omit "[DONE]": a body that ends at an event boundary after every
  // choice gave its "finish_reason" (and, when `expect_usage`, after the usage chunk) is
  // complete.
  // Transport failures while reading come as the client's ProviderError.
  qorv_core::Task<std::optional<qorv_core::Json>> next();
  bool done() const noexcept { return done_; }

 private:
  // What a stream without "[DONE]" must have shown to count as complete.
  void note_progress(const qorv_core::Json& chunk);
  bool complete_without_marker() const noexcept;

  bool done_ = false;
  bool expect_usage_ = false;
  bool usage_seen_ = false;
  std::vector<std::int64_t> open_choices_{};
  bool any_finished_ = false;
};

// POST /chat/completions without streaming; the completion object. `body` must not ask
// for a stream.
qorv_core::Task<qorv_core::Json> chat_completions_create(Client& client, qorv_core::Json body,
                                                         RequestOptions options);
inline qorv_core::Task<qorv_core::Json> chat_completions_create(Client& client,
                                                                qorv_core::Json body) {
  return chat_completions_create(client, std::move(body), RequestOptions{});
}

// POST /chat/completions with "stream" set to true by the call; the chunks.
qorv_core::Task<ChatCompletionChunks> chat_completions_stream(Client& client, qorv_core::Json body,
                                                              RequestOptions options);
inline qorv_core::Task<ChatCompletionChunks> chat_completions_stream(Client& client,
                                                                     qorv_core::Json body) {
  return chat_completions_stream(client, std::move(body), RequestOptions{});
}

}  // namespace qorv_clients::openai
