#include "qorv_clients/openai/chat_completions.hpp"

#include <algorithm>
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

// The stream's request made on a plain function's stack: its arguments take no room in the
// frame that waits for the answer's head.
Task<FrameStream> open_chunks(Client& client, Json& body, std::unique_ptr<FrameDecoder>& decoder,
                              RequestOptions& options) {
  return client.stream("POST", std::string(PATH), std::move(body), std::move(decoder),
                       "text/event-stream", std::move(options));
}

// An event's chunk, read in a plain function: what its error names takes no room in the frame
// of a stream waiting for its next event.
Json read_chunk(FrameStream& stream, const Frame& event) {
  bool too_deep = false;
  std::optional<Json> chunk = rest::read_json(event.data, &too_deep);
  if (!chunk) {
    stream.close();
    ProviderError error("openai.APIError",
                        "The stream sent a chunk that " + rest::unreadable_json(too_deep) + ".");
    error.body = event.data;
    throw error;
  }
  return std::move(*chunk);
}

}  // namespace

Task<std::optional<Json>> ChatCompletionChunks::next() {
  while (!done_) {
    std::optional<Frame> event = co_await stream_.next();
    if (!event) {
      stream_.close();
      if (!stream_.truncated() && complete_without_marker()) {
        done_ = true;
        break;
      }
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
    Json chunk = read_chunk(stream_, *event);
    note_progress(chunk);
    co_return chunk;
  }
  co_return std::nullopt;
}

void ChatCompletionChunks::note_progress(const Json& chunk) {
  if (!chunk.is_object()) return;
  if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
    usage_seen_ = true;
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
    auto index_it = choice.find("index");
    const std::int64_t index =
        index_it != choice.end() && index_it->is_number_integer() ? index_it->get<std::int64_t>()
                                                                  : 0;
    auto open = std::find(open_choices_.begin(), open_choices_.end(), index);
    auto reason = choice.find("finish_reason");
    const bool finished = reason != choice.end() && reason->is_string() &&
                          !reason->get_ref<const std::string&>().empty();
    if (finished) {
      any_finished_ = true;
      if (open != open_choices_.end()) open_choices_.erase(open);
    } else if (open == open_choices_.end()) {
      open_choices_.push_back(index);
    }
  }
}

bool ChatCompletionChunks::complete_without_marker() const noexcept {
  return any_finished_ && open_choices_.empty() && (usage_seen_ || !expect_usage_);
}

Task<Json> chat_completions_create(Client& client, Json body, RequestOptions options) {
  if (body.contains("stream") && body["stream"] == true) {
    throw qorv_core::ValueError(
        "chat_completions_create does not stream; use chat_completions_stream.");
  }
  // A forwarder: the REST call's own frame is the only one.
  return client.request_json("POST", std::string(PATH), Query{}, std::move(body),
                             std::move(options));
}

Task<ChatCompletionChunks> chat_completions_stream(Client& client, Json body,
                                                   RequestOptions options) {
  body["stream"] = true;
  const auto options_it = body.find("stream_options");
  const bool expect_usage = options_it != body.end() && options_it->is_object() &&
                            options_it->value("include_usage", false) == true;
  // "[DONE]" without its blank line at the very end still ends the stream.
  std::unique_ptr<FrameDecoder> decoder =
      std::make_unique<SseDecoder>(MAX_FRAME_BYTES, std::string(DONE));
  FrameStream stream = co_await open_chunks(client, body, decoder, options);
  co_return ChatCompletionChunks(std::move(stream), expect_usage);
}

}  // namespace qorv_clients::openai
