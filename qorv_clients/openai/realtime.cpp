#include "qorv_clients/openai/realtime.hpp"

#include <utility>

#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_support/websocket/client.hpp"

namespace qorv_clients::openai {

RealtimeConnection::RealtimeConnection(std::unique_ptr<qorv_support::websocket::Connection> ws,
                                       RealtimeEventText event_text)
    : ws_(std::move(ws)), event_text_(event_text) {}

RealtimeConnection::~RealtimeConnection() = default;

std::string RealtimeConnection::url_for(const std::string& base_url, const std::string& model) {
  return url_for(base_url, REALTIME_PATH, model);
}

std::string RealtimeConnection::url_for(const std::string& base_url, const std::string& path,
                                        const std::string& model) {
  // The model name is a query value: percent-encoded, so no name can change the URL.
  rest::Query query{{"model", model}};
  return rest::join_url(base_url, path, query);
}

qorv_core::Task<std::unique_ptr<RealtimeConnection>> RealtimeConnection::connect(
    RealtimeConnectOptions options) {
  qorv_support::websocket::ConnectOptions ws_options;
  ws_options.headers = {{"Authorization", "Bearer " + options.api_key.reveal()}};
  ws_options.tls = options.tls;
  const std::string url = url_for(options.base_url, options.path, options.model);
  auto ws = co_await qorv_support::websocket::Connection::connect(url, std::move(ws_options));
  co_return std::unique_ptr<RealtimeConnection>(
      new RealtimeConnection(std::move(ws), options.event_text));
}

qorv_core::Task<void> RealtimeConnection::send(qorv_core::Json event) {
  std::string text =
      event_text_ == RealtimeEventText::SPACED ? qorv_core::json_dumps(event) : event.dump();
  co_await ws_->send_text(std::move(text));
}

qorv_core::Task<void> RealtimeConnection::session_update(qorv_core::Json session) {
  qorv_core::Json event = {{"type", "session.update"}, {"session", std::move(session)}};
  co_await send(std::move(event));
}

qorv_core::Task<void> RealtimeConnection::conversation_item_create(qorv_core::Json item) {
  qorv_core::Json event = {{"type", "conversation.item.create"}, {"item", std::move(item)}};
  co_await send(std::move(event));
}

qorv_core::Task<void> RealtimeConnection::response_create() {
  qorv_core::Json event = {{"type", "response.create"}};
  co_await send(std::move(event));
}

qorv_core::Task<void> RealtimeConnection::input_audio_buffer_append(std::string audio) {
  qorv_core::Json event = {{"type", "input_audio_buffer.append"}, {"audio", std::move(audio)}};
  co_await send(std::move(event));
}

qorv_core::Task<std::optional<qorv_core::Json>> RealtimeConnection::recv_or_discarded() {
  auto message = co_await ws_->next();
  if (!message) co_return std::nullopt;
  qorv_core::Json event = qorv_core::json_parse_or_discarded(message->data);
  if (!event.is_discarded() && !event.is_object())
    event = qorv_core::Json(qorv_core::Json::value_t::discarded);
  co_return event;
}

qorv_core::Task<std::optional<qorv_core::Json>> RealtimeConnection::recv() {
  std::optional<qorv_core::Json> event = co_await recv_or_discarded();
  if (event && event->is_discarded())
    throw qorv_core::ValueError("The OpenAI Realtime server sent a message that is not a JSON object.");
  co_return event;
}

qorv_core::Task<void> RealtimeConnection::close() { co_await ws_->close(); }

}  // namespace qorv_clients::openai
