// The xAI API over gRPC: chat sampling (whole and streamed), image generation, model
// information and the file store. Calls take the SDK's keyword arguments as Json (messages,
// tools and formats in the definitions' JSON form, field names as declared) and give the
// responses in the same form.
//
//   qorv_clients::xai::ClientOptions options;
//   options.api_key = qorv_core::Secret("xai-key");
//   options.timeout = 30.0;
//   qorv_clients::xai::Client client(options);
//   qorv_core::Json kwargs = {{"model", "grok-4"}, {"messages", messages}};
//   qorv_core::Json response = co_await client.chat_sample(kwargs);
//   qorv_clients::xai::ChunkStream chunks = client.chat_stream(kwargs);
//   while (auto chunk = co_await chunks.next()) use(*chunk);
//
//   // Options read once, then a new client per operation over the shared channel:
//   std::shared_ptr<const qorv_clients::xai::Client::Prepared> prepared =
//       qorv_clients::xai::Client::prepare(options);
//   qorv_clients::xai::Client next(prepared);
//
// Every failed call is a ProviderError of class "grpc.aio.AioRpcError" with `grpc_code`; a
// cancelled call is cancelled on the wire. The client makes no retries of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients {
class GrpcTransport;
struct GrpcErrorTable;
}  // namespace qorv_clients

namespace xai_api {
class GetChatCompletionResponse;
class GetCompletionsRequest;
}  // namespace xai_api

namespace qorv_clients::xai {

inline constexpr const char* DEFAULT_API_HOST = "api.x.ai";
// Bytes per data chunk of an upload.
inline constexpr std::size_t UPLOAD_CHUNK_SIZE = 1 << 20;

struct ClientOptions {
  // None or empty: the XAI_API_KEY environment variable; without one no credential is sent.
  std::optional<qorv_core::Secret> api_key{};
  // host, or host:port (443 when none is given).
  std::string api_host = DEFAULT_API_HOST;
  // Seconds each call may take (its deadline); none: no deadline.
  std::optional<double> timeout{};
  // Integer channel arguments ("grpc.enable_retries" 0 turns the channel's retries off).
  std::vector<std::pair<std::string, int>> channel_options{};
  // Further request metadata of every call.
  std::vector<std::pair<std::string, std::string>> metadata{};
  // Plain-text HTTP/2 instead of TLS (loopback servers).
  bool use_insecure_channel = false;
  // PEM roots that TLS trusts instead of the system's.
  std::optional<std::string> root_certificates{};
  std::size_t upload_chunk_size = UPLOAD_CHUNK_SIZE;
};

// The gRPC status table of the provider: every status is the SDK's "grpc.aio.AioRpcError".
GrpcErrorTable error_table();

// A chat stream: GetChatCompletionChunk messages in their JSON form. Destroying it while
// open cancels the call.
class ChunkStream {
 public:
  struct State;
  explicit ChunkStream(std::unique_ptr<State> state);
  ChunkStream(ChunkStream&&) noexcept;
  ChunkStream& operator=(ChunkStream&&) noexcept;
  ~ChunkStream();
  // The next chunk; none at the end of the stream.
  qorv_core::Task<std::optional<qorv_core::Json>> next();

 private:
  std::unique_ptr<State> state_;
};

class Client {
 public:
  // The options as read once: the clients made from it share the key's credentials, the
  // error table and the channel settings, and each takes the channel as it is made. Without
  // a key, each client reads XAI_API_KEY then. Used from any thread.
  struct Prepared;
  static std::shared_ptr<const Prepared> prepare(ClientOptions options);

  explicit Client(ClientOptions options);
  explicit Client(std::shared_ptr<const Prepared> prepared);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- chat ----
  // The GetCompletionsRequest of the SDK keywords (`kwargs`): the keywords of
  // request_keyword_table() mapped, any other one a request field of that name. TypeError
  // for a field the request does not have, ValueError for a value it cannot take.
  static std::string completion_request_bytes(const qorv_core::Json& kwargs);
  // The same request as its message, set into `request`, which is empty (it may live on an
  // arena); `kwargs` is taken (its values move into the request).
  static void completion_request_into(qorv_core::Json kwargs,
                                      xai_api::GetCompletionsRequest& request);
  // Whether {"model": model, "messages": messages} alone is a plain conversation (a model,
  // messages of a role name and text parts), which plain_completion_into then sets without
  // a keywords object: the request completion_request_into makes of those keywords. When it
  // is, the size of the request's bytes (one walk checks and sizes); none when it is not.
  static std::optional<std::size_t> plain_completion_size(const std::string& model,
                                                          const qorv_core::Json& messages);
  static void plain_completion_into(std::string model, qorv_core::Json messages,
                                    xai_api::GetCompletionsRequest& request);
  // A plain conversation (plain_completion_size) as its caller keeps it.
  struct PlainConversation {
    std::string model{};
    qorv_core::Json messages = qorv_core::null_json();
    // Its request's bytes as plain_completion_size found them; none: sized when written.
    std::optional<std::size_t> size{};
  };
  // The bytes of the request plain_completion_into makes, as its serializer writes them,
  // written straight from the conversation without the message.
  static std::string plain_completion_bytes(const PlainConversation& conversation);
  // `kwargs` is taken: its values move into the request.
  qorv_core::Task<qorv_core::Json> chat_sample(qorv_core::Json kwargs) const;
  // The answer of a request made by completion_request_into or plain_completion_into, as its
  // message, for a caller that reads the message itself; `request` and `reply` must outlive
  // the await. No coroutine of its own: the transport's call is what is awaited.
  qorv_core::Task<void> chat_sample_into(const xai_api::GetCompletionsRequest& request,
                                         xai_api::GetChatCompletionResponse& reply) const;
  // chat_sample_into of a plain conversation's request, whose bytes are written from
  // `conversation` straight into the call (plain_completion_bytes); `conversation` and `reply`
  // must outlive the await.
  qorv_core::Task<void> plain_sample_into(const PlainConversation& conversation,
                                          xai_api::GetChatCompletionResponse& reply) const;
  // The JSON form chat_sample gives of `reply`, whose texts are moved out.
  static qorv_core::Json answer_json(xai_api::GetChatCompletionResponse&& reply);
  ChunkStream chat_stream(qorv_core::Json kwargs) const;

  // ---- images ----
  static std::string image_request_bytes(const qorv_core::Json& kwargs);
  qorv_core::Task<qorv_core::Json> image_sample(const qorv_core::Json& kwargs) const;

  // ---- models ----
  qorv_core::Task<qorv_core::Json> get_language_model(std::string name) const;
  qorv_core::Task<qorv_core::Json> get_image_generation_model(std::string name) const;

  // ---- files: records {"id", "filename", "size", "created_at" (Unix seconds)} ----
  // An init chunk with the name, then the bytes in chunks of `upload_chunk_size`.
  qorv_core::Task<qorv_core::Json> files_upload(std::string data, std::string filename) const;
  // One page: {"data": [records], "pagination_token": text or absent}.
  qorv_core::Task<qorv_core::Json> files_list_page(std::optional<std::string> pagination_token,
                                                   int limit = 100) const;
  // Every page, following the token to the end; a token the listing gave before is refused.
  qorv_core::Task<qorv_core::Json> files_list() const;
  qorv_core::Task<qorv_core::Json> files_get(std::string file_id) const;
  qorv_core::Task<std::string> files_content(std::string file_id) const;
  qorv_core::Task<qorv_core::Json> files_delete(std::string file_id) const;

  const ClientOptions& options() const noexcept { return *options_; }

 private:
  struct CallOptionsMaker;
  // The prepared options of this client's key, shared with the other clients of that key.
  std::shared_ptr<const ClientOptions> options_;
  // The transport is held in place: a client is made per operation, and a block of its own
  // was an allocation and a free on every call. The client is neither copied nor moved.
  static constexpr std::size_t TRANSPORT_ROOM = 48;
  alignas(8) unsigned char transport_room_[TRANSPORT_ROOM];
  GrpcTransport* transport_ = nullptr;
};

// The SDK keywords that differ from the request's fields: keyword -> (request field, how a
// text value becomes the field's enumeration name; empty: taken as it is).
struct RequestKeyword {
  const char* keyword;
  const char* field;
  const char* enum_prefix;  // "EFFORT_": "high" -> "EFFORT_HIGH"
};
const std::vector<RequestKeyword>& request_keyword_table();

}  // namespace qorv_clients::xai
