#include "qorv_clients/xai/client.hpp"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/grpc/channels.hpp"
#include "qorv_clients/grpc/proto_json.hpp"
#include "qorv_clients/grpc/transport.hpp"
#include "qorv_clients/xai/proto/chat.grpc.pb.h"
#include "qorv_clients/xai/proto/files.grpc.pb.h"
#include "qorv_clients/xai/proto/image.grpc.pb.h"
#include "qorv_clients/xai/proto/models.grpc.pb.h"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_support/json/release.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_clients::xai {

namespace {

using qorv_core::Json;
namespace pb = google::protobuf;

constexpr const char* API_KEY_ENV = "XAI_API_KEY";

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A text keyword value as the enumeration's name: "high" -> "EFFORT_HIGH"; a name already
// in that form and any other value stay as they are.
Json enum_value(const Json& value, std::string_view prefix) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(enum_value(v, prefix));
    return out;
  }
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<long long>());
  } else {
    return value;
  }
  if (text.rfind(prefix, 0) == 0) return text;
  return std::string(prefix) + upper(text);
}

Json tool_choice_value(const Json& value) {
  if (!value.is_string()) return value;
  const std::string text = value.get<std::string>();
  if (text == "auto" || text == "none" || text == "required") {
    return Json{{"mode", "TOOL_MODE_" + upper(text)}};
  }
  return Json{{"function_name", text}};
}

// Text as the JSON reading takes it (proto_json.cpp): UTF-8.
bool utf8_text(const Json& value) {
  if (!value.is_string()) return false;
  return qorv_support::json::detail::valid_utf8(value.get_ref<const std::string&>());
}

// A MessageRole by its name, as MessageRole_Parse reads it, without its descriptor look-up
// and search at every call.
bool parse_role(const std::string& name, xai_api::MessageRole* role) {
  static const EnumNames roles(*xai_api::MessageRole_descriptor());
  const std::optional<int> number = roles.number(name);
  if (!number) return false;
  *role = static_cast<xai_api::MessageRole>(*number);
  return true;
}

namespace plain_wire {
std::optional<std::size_t> messages_size(const Json& messages);
}  // namespace plain_wire

// The plain conversation: a model, and messages of a role name and text parts. With
// `request` the message is set through its own setters, the texts moved in, and nothing is
// checked again (the caller checked `fields` without a request first); without, only whether
// `fields` is that (plain_wire::messages_size). For what it takes it gives the message the
// JSON reading gives, without its reflection; anything else the JSON reading takes (or
// refuses) as before.
bool plain_messages(Json& value, xai_api::GetCompletionsRequest* request) {
  if (request == nullptr) return plain_wire::messages_size(value).has_value();
  request->mutable_messages()->Reserve(static_cast<int>(value.size()));
  for (Json& message : value) {
    xai_api::Message* out = request->add_messages();
    for (auto& [name, member] : message.get_ref<Json::object_t&>()) {
      if (name == "role") {
        xai_api::MessageRole role{};
        (void)parse_role(member.get_ref<const std::string&>(), &role);
        out->set_role(role);
      } else {
        for (Json& part : member) {
          out->add_content()->set_text(
              std::move(part.get_ref<Json::object_t&>().front().second.get_ref<std::string&>()));
        }
      }
    }
  }
  return true;
}

// ---- a plain conversation's request bytes, written as its serializer writes them ----
// Fields in number order, one-byte tags (every number is under 16), a repeated field's items
// in order, a zero role and an empty model left out, a text part kept even when empty (it is
// in a oneof).
namespace plain_wire {

constexpr unsigned VARINT = 0;
constexpr unsigned LEN = 2;
static_assert(xai_api::GetCompletionsRequest::kMessagesFieldNumber < 16 &&
              xai_api::GetCompletionsRequest::kModelFieldNumber < 16 &&
              xai_api::Message::kContentFieldNumber < 16 &&
              xai_api::Message::kRoleFieldNumber < 16 && xai_api::Content::kTextFieldNumber < 16);
// The writer below emits the fields in this order.
static_assert(xai_api::GetCompletionsRequest::kMessagesFieldNumber <
                  xai_api::GetCompletionsRequest::kModelFieldNumber &&
              xai_api::Message::kContentFieldNumber < xai_api::Message::kRoleFieldNumber);

char tag(int field, unsigned type) {
  return static_cast<char>((static_cast<unsigned>(field) << 3) | type);
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

char* varint(char* out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>(value | 0x80);
  *out++ = static_cast<char>(value);
  return out;
}

// A length-delimited field of `size` bytes, with its tag and length.
std::size_t field_size(std::size_t size) {
  return 1 + varint_size(size) + size;
}

char* bytes_field(char* out, int field, const std::string& text) {
  *out++ = tag(field, LEN);
  out = varint(out, text.size());
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// An enumeration's varint: a negative number takes ten bytes, as an int32's does.
std::uint64_t enum_varint(int number) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

struct Sized {
  std::size_t size = 0;  // without the message's own tag and length
  int role = 0;
  const Json* content = nullptr;
};

// A part's text: messages_size checked that it is the part's one member.
const std::string& text_of(const Json& part) {
  return part.get_ref<const Json::object_t&>().front().second.get_ref<const std::string&>();
}

std::size_t role_size(int role) {
  return role != 0 ? 1 + varint_size(enum_varint(role)) : 0;
}

// What messages_size has checked: a role name and text parts.
Sized message_size(const Json& message) {
  Sized sized;
  for (const auto& [name, member] : message.get_ref<const Json::object_t&>()) {
    if (name == "role") {
      xai_api::MessageRole role{};
      (void)parse_role(member.get_ref<const std::string&>(), &role);
      sized.role = role;
    } else {
      sized.content = &member;
      for (const Json& part : member) sized.size += field_size(field_size(text_of(part).size()));
    }
  }
  sized.size += role_size(sized.role);
  return sized;
}

// The messages' bytes in the request when they are a plain conversation's (a role name and
// text parts each), none otherwise: the check and the sizing in one walk.
std::optional<std::size_t> messages_size(const Json& messages) {
  if (!messages.is_array()) return std::nullopt;
  std::size_t size = 0;
  for (const Json& message : messages) {
    if (!message.is_object()) return std::nullopt;
    std::size_t message_bytes = 0;
    for (const auto& [name, member] : message.get_ref<const Json::object_t&>()) {
      if (name == "role") {
        xai_api::MessageRole role{};
        if (!member.is_string() || !parse_role(member.get_ref<const std::string&>(), &role)) {
          return std::nullopt;
        }
        message_bytes += role_size(role);
      } else if (name == "content") {
        if (!member.is_array()) return std::nullopt;
        for (const Json& part : member) {
          if (!part.is_object() || part.size() != 1) return std::nullopt;
          const auto& [key, text] = part.get_ref<const Json::object_t&>().front();
          if (key != "text" || !utf8_text(text)) return std::nullopt;
          message_bytes += field_size(field_size(text.get_ref<const std::string&>().size()));
        }
      } else {
        return std::nullopt;
      }
    }
    size += field_size(message_bytes);
  }
  return size;
}

std::size_t request_size(const Client::PlainConversation& conversation) {
  if (conversation.size) return *conversation.size;
  std::size_t size = 0;
  for (const Json& message : conversation.messages) size += field_size(message_size(message).size);
  if (!conversation.model.empty()) size += field_size(conversation.model.size());
  return size;
}

[[noreturn]] void refuse_size() {
  throw qorv_core::ValueError("A plain conversation's size does not match its messages.");
}

// The buffer holds request_size(conversation) bytes. A size carried with the conversation is
// checked as the messages are written: a wrong one is refused before a byte goes past the end.
void write_request(const void* context, char* out) {
  const auto& conversation = *static_cast<const Client::PlainConversation*>(context);
  const char* const end = out + request_size(conversation);
  const auto room = [&] { return static_cast<std::size_t>(end - out); };
  for (const Json& message : conversation.messages) {
    const Sized sized = message_size(message);
    if (room() < field_size(sized.size)) refuse_size();
    *out++ = tag(xai_api::GetCompletionsRequest::kMessagesFieldNumber, LEN);
    out = varint(out, sized.size);
    if (sized.content != nullptr) {
      for (const Json& part : *sized.content) {
        const std::string& text = text_of(part);
        *out++ = tag(xai_api::Message::kContentFieldNumber, LEN);
        out = varint(out, field_size(text.size()));
        out = bytes_field(out, xai_api::Content::kTextFieldNumber, text);
      }
    }
    if (sized.role != 0) {
      *out++ = tag(xai_api::Message::kRoleFieldNumber, VARINT);
      out = varint(out, enum_varint(sized.role));
    }
  }
  if (!conversation.model.empty()) {
    if (room() < field_size(conversation.model.size())) refuse_size();
    out = bytes_field(out, xai_api::GetCompletionsRequest::kModelFieldNumber, conversation.model);
  }
  if (out != end) refuse_size();
}

}  // namespace plain_wire

bool plain_chat_request(Json& fields, xai_api::GetCompletionsRequest* request) {
  const bool check = request == nullptr;
  for (auto& [key, value] : fields.get_ref<Json::object_t&>()) {
    if (key == "model") {
      if (check && !utf8_text(value)) return false;
      if (request) request->set_model(std::move(value.get_ref<std::string&>()));
    } else if (key == "messages") {
      if (!plain_messages(value, request)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The request message of `kwargs`, each keyword mapped through the table first. The values
// are moved out of `kwargs` (the conversation is never copied on its way to the message).
template <typename Request>
void request_into(Json kwargs, std::string_view what, Request& request) {
  if (!kwargs.is_object())
    throw qorv_core::TypeError(std::string(what) + " keywords must be a mapping.");
  if constexpr (std::is_same_v<Request, xai_api::GetCompletionsRequest>) {
    // A plain conversation names only fields of the request, none through the table: set
    // straight from the keywords, without the mapped copy below.
    if (plain_chat_request(kwargs, nullptr)) {
      plain_chat_request(kwargs, &request);
      // What is left of the keywords (their texts moved out) is freed bottom-up.
      qorv_support::json::release(kwargs);
      return;
    }
  }
  const pb::Descriptor* descriptor = Request::descriptor();
  Json fields = Json::object();
  fields.get_ref<Json::object_t&>().reserve(kwargs.size());
  for (auto& [key, value] : kwargs.get_ref<Json::object_t&>()) {
    std::string renamed;
    const std::string* field = &key;
    Json mapped;
    bool is_mapped = false;
    for (const auto& k : request_keyword_table()) {
      if (key == k.keyword) {
        renamed = k.field;
        field = &renamed;
        if (*k.enum_prefix != '\0') {
          mapped = enum_value(value, k.enum_prefix);
          is_mapped = true;
        }
        break;
      }
    }
    if (*field == "tool_choice") {
      mapped = tool_choice_value(value);
      is_mapped = true;
    }
    if (descriptor->FindFieldByName(*field) == nullptr) {
      throw qorv_core::TypeError(std::string(what) + " got an unexpected keyword argument '" + key +
                                 "'");
    }
    Json& taken = is_mapped ? mapped : value;
    if (taken.is_null()) continue;  // a keyword given as none leaves the field unset
    fields[*field] = std::move(taken);
  }
  if constexpr (std::is_same_v<Request, xai_api::GetCompletionsRequest>) {
    // Looked at first, so that a declined conversation reaches the JSON reading untouched.
    if (plain_chat_request(fields, nullptr)) {
      plain_chat_request(fields, &request);
      return;
    }
  }
  if (auto refusal = proto_from_json(fields, request)) {
    if (refusal->kind == ProtoJsonRefusal::Kind::NOT_UTF8)
      throw qorv_core::ValueError(std::string(what) + " keywords hold text that is not UTF-8.");
    throw qorv_core::ValueError(std::string(what) +
                                " keywords do not fit the request: " + refusal->reason);
  }
}

template <typename Request>
Request request_of(Json kwargs, std::string_view what) {
  Request request;
  request_into(std::move(kwargs), what, request);
  return request;
}

// Takes the answer's texts: each answer is read once, so its text is moved, not copied.
Json json_of(pb::Message&& message) {
  try {
    return proto_to_json(std::move(message));
  } catch (const qorv_core::ValueError& e) {
    throw qorv_core::ValueError(std::string("Unreadable response: ") + e.what());
  }
}

Json file_record(const xai_api::File& file) {
  return Json{{"id", file.id()},
              {"filename", file.filename()},
              {"size", file.size()},
              {"created_at", file.created_at().seconds()}};
}

// The options of one key and what its transports share (its credentials among them): shared
// by every client of that key.
struct Keyed {
  std::shared_ptr<const ClientOptions> options;
  std::shared_ptr<const GrpcTransport::Shared> transport;
};

// The method of the standard call, named once: its calls refer to it (GrpcMethod).
const std::string& completion_method() {
  static const std::string path = "/xai_api.Chat/GetCompletion";
  return path;
}

}  // namespace

GrpcErrorTable error_table() {
  return GrpcErrorTable{};
}

const std::vector<RequestKeyword>& request_keyword_table() {
  static const std::vector<RequestKeyword> table = {
      {"reasoning_effort", "reasoning_effort", "EFFORT_"},
      {"include", "include", "INCLUDE_OPTION_"},
      {"agent_count", "agent_count", "AGENT_COUNT_"},
      {"image_format", "format", "IMG_FORMAT_"},
      {"tool_choice", "tool_choice", ""},
  };
  return table;
}

struct Client::Prepared {
  ClientOptions given;
  GrpcChannelSettings channel;
  long long receive_limit = GRPC_DEFAULT_RECEIVE_LIMIT;
  std::shared_ptr<const GrpcErrorTable> errors;
  Keyed fixed;  // made when a key was given
  // The last key read from the environment and what was made for it: the variable is read
  // at every client, so a changed key reaches the next one.
  mutable std::mutex mutex;
  mutable Keyed from_env;

  Keyed keyed() const {
    if (fixed.options) return fixed;
    std::optional<qorv_core::Secret> key = find_api_key(std::nullopt, API_KEY_ENV);
    std::lock_guard lock(mutex);
    if (!from_env.options || from_env.options->api_key != key) {
      from_env = keyed_for(std::move(key));
    }
    return from_env;
  }

  Keyed keyed_for(std::optional<qorv_core::Secret> key) const {
    auto options = std::make_shared<ClientOptions>(given);
    options->api_key = std::move(key);
    std::shared_ptr<Authorizer> authorizer;
    if (options->api_key && !options->api_key->empty()) {
      authorizer = std::make_shared<StaticHeaderAuthorizer>(std::vector<Credential>{
          {.header = "authorization", .secret = *options->api_key, .prefix = "Bearer "}});
    }
    auto transport = GrpcTransport::share(GrpcTransportOptions{.shared_errors = errors,
                                                               .receive_limit = receive_limit,
                                                               .authorizer = std::move(authorizer),
                                                               .authority = channel.target});
    return Keyed{std::move(options), std::move(transport)};
  }
};

std::shared_ptr<const Client::Prepared> Client::prepare(ClientOptions options) {
  if (options.upload_chunk_size == 0) options.upload_chunk_size = UPLOAD_CHUNK_SIZE;
  auto prepared = std::make_shared<Prepared>();
  prepared->channel = GrpcChannelSettings{.target = options.api_host,
                                          .insecure = options.use_insecure_channel,
                                          .root_certificates = options.root_certificates,
                                          .int_arguments = options.channel_options};
  if (prepared->channel.target.find(':') == std::string::npos) prepared->channel.target += ":443";
  for (const auto& [name, value] : options.channel_options) {
    if (name == GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH) prepared->receive_limit = value;
  }
  prepared->errors = std::make_shared<const GrpcErrorTable>(error_table());
  prepared->given = std::move(options);
  if (prepared->given.api_key && !prepared->given.api_key->empty()) {
    prepared->fixed = prepared->keyed_for(prepared->given.api_key);
  }
  return prepared;
}

struct Client::CallOptionsMaker {
  static GrpcCallOptions make(const ClientOptions& options) {
    GrpcCallOptions call;
    if (options.timeout) {
      call.deadline = std::chrono::steady_clock::now() +
                      qorv_core::timeout_in<std::chrono::steady_clock::duration>(*options.timeout);
    }
    // The key is the transport's authorizer's, put on after these.
    call.metadata = options.metadata;
    return call;
  }
};

struct ChunkStream::State {
  explicit State(GrpcServerStream<xai_api::GetChatCompletionChunk> s) : stream(std::move(s)) {}
  GrpcServerStream<xai_api::GetChatCompletionChunk> stream;
};

ChunkStream::ChunkStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChunkStream::ChunkStream(ChunkStream&&) noexcept = default;
ChunkStream& ChunkStream::operator=(ChunkStream&&) noexcept = default;
ChunkStream::~ChunkStream() = default;

qorv_core::Task<std::optional<Json>> ChunkStream::next() {
  std::optional<xai_api::GetChatCompletionChunk> chunk = co_await state_->stream.next();
  if (!chunk) co_return std::nullopt;
  co_return json_of(std::move(*chunk));
}

Client::Client(ClientOptions options) : Client(prepare(std::move(options))) {}

Client::Client(std::shared_ptr<const Prepared> prepared) {
  Keyed keyed = prepared->keyed();
  options_ = std::move(keyed.options);
  const GrpcChannelSettings& channel = prepared->channel;
  // A new channel only once descriptors are free: starting the library may need its own.
  auto check = [&] {
    require_free_descriptors(*prepared->errors, "failed to connect to " + channel.target);
  };
  static_assert(sizeof(GrpcTransport) <= TRANSPORT_ROOM && alignof(GrpcTransport) <= 8);
  transport_ = ::new (static_cast<void*>(transport_room_))
      GrpcTransport(std::move(keyed.transport), shared_grpc_channel(channel, check), true);
}

Client::~Client() {
  if (transport_ != nullptr) transport_->~GrpcTransport();
}

std::string Client::completion_request_bytes(const Json& kwargs) {
  return request_of<xai_api::GetCompletionsRequest>(kwargs, "chat.create()").SerializeAsString();
}

std::string Client::image_request_bytes(const Json& kwargs) {
  return request_of<xai_api::GenerateImageRequest>(kwargs, "image.sample()").SerializeAsString();
}

qorv_core::Task<Json> Client::chat_sample(Json kwargs) const {
  const auto request =
      request_of<xai_api::GetCompletionsRequest>(std::move(kwargs), "chat.create()");
  auto reply = co_await transport_->unary<xai_api::GetChatCompletionResponse>(
      "/xai_api.Chat/GetCompletion", request, CallOptionsMaker::make(*options_));
  co_return json_of(std::move(reply));
}

void Client::completion_request_into(Json kwargs, xai_api::GetCompletionsRequest& request) {
  request_into(std::move(kwargs), "chat.create()", request);
}

std::optional<std::size_t> Client::plain_completion_size(const std::string& model,
                                                         const qorv_core::Json& messages) {
  if (!qorv_support::json::detail::valid_utf8(model)) return std::nullopt;
  std::optional<std::size_t> size = plain_wire::messages_size(messages);
  if (size && !model.empty()) *size += plain_wire::field_size(model.size());
  return size;
}

void Client::plain_completion_into(std::string model, qorv_core::Json messages,
                                   xai_api::GetCompletionsRequest& request) {
  request.set_model(std::move(model));
  plain_messages(messages, &request);
  // What is left of the messages (their texts moved out) is freed bottom-up.
  qorv_support::json::release(messages);
}

qorv_core::Task<void> Client::chat_sample_into(const xai_api::GetCompletionsRequest& request,
                                               xai_api::GetChatCompletionResponse& reply) const {
  // The transport's untyped form parses straight into `reply`, without a frame of its own.
  return transport_->unary(GrpcMethod{completion_method()}, request, reply,
                           CallOptionsMaker::make(*options_));
}

std::string Client::plain_completion_bytes(const PlainConversation& conversation) {
  std::string bytes(plain_wire::request_size(conversation), '\0');
  plain_wire::write_request(&conversation, bytes.data());
  return bytes;
}

qorv_core::Task<void> Client::plain_sample_into(const PlainConversation& conversation,
                                                xai_api::GetChatCompletionResponse& reply) const {
  return transport_->unary(GrpcMethod{completion_method()},
                           GrpcRequestWriter{.size = plain_wire::request_size(conversation),
                                             .write = &plain_wire::write_request,
                                             .context = &conversation},
                           reply, CallOptionsMaker::make(*options_));
}

Json Client::answer_json(xai_api::GetChatCompletionResponse&& reply) {
  return json_of(std::move(reply));
}

ChunkStream Client::chat_stream(Json kwargs) const {
  const auto request =
      request_of<xai_api::GetCompletionsRequest>(std::move(kwargs), "chat.create()");
  return ChunkStream(std::make_unique<ChunkStream::State>(
      transport_->server_stream<xai_api::GetChatCompletionChunk>(
          "/xai_api.Chat/GetCompletionChunk", request, CallOptionsMaker::make(*options_))));
}

qorv_core::Task<Json> Client::image_sample(const Json& kwargs) const {
  const auto request = request_of<xai_api::GenerateImageRequest>(kwargs, "image.sample()");
  auto reply = co_await transport_->unary<xai_api::ImageResponse>(
      "/xai_api.Image/GenerateImage", request, CallOptionsMaker::make(*options_));
  co_return json_of(std::move(reply));
}

qorv_core::Task<Json> Client::get_language_model(std::string name) const {
  xai_api::GetModelRequest request;
  request.set_name(std::move(name));
  auto reply = co_await transport_->unary<xai_api::LanguageModel>(
      "/xai_api.Models/GetLanguageModel", request, CallOptionsMaker::make(*options_));
  co_return json_of(std::move(reply));
}

qorv_core::Task<Json> Client::get_image_generation_model(std::string name) const {
  xai_api::GetModelRequest request;
  request.set_name(std::move(name));
  auto reply = co_await transport_->unary<xai_api::ImageGenerationModel>(
      "/xai_api.Models/GetImageGenerationModel", request, CallOptionsMaker::make(*options_));
  co_return json_of(std::move(reply));
}

qorv_core::Task<Json> Client::files_upload(std::string data, std::string filename) const {
  auto upload = transport_->client_stream<xai_api::File>("/xai_api.Files/UploadFile",
                                                         CallOptionsMaker::make(*options_));
  xai_api::UploadFileChunk init;
  init.mutable_init()->set_name(std::move(filename));
  co_await upload.write(init);
  for (std::size_t at = 0; at < data.size(); at += options_->upload_chunk_size) {
    xai_api::UploadFileChunk chunk;
    chunk.set_data(data.substr(at, options_->upload_chunk_size));
    co_await upload.write(chunk);
  }
  xai_api::File file = co_await upload.finish();
  co_return file_record(file);
}

qorv_core::Task<Json> Client::files_list_page(std::optional<std::string> pagination_token,
                                              int limit) const {
  xai_api::ListFilesRequest request;
  request.set_limit(limit);
  if (pagination_token) request.set_pagination_token(*pagination_token);
  auto reply = co_await transport_->unary<xai_api::ListFilesResponse>(
      "/xai_api.Files/ListFiles", request, CallOptionsMaker::make(*options_));
  Json page = {{"data", Json::array()}};
  for (const auto& file : reply.data()) page["data"].push_back(file_record(file));
  if (reply.has_pagination_token() && !reply.pagination_token().empty()) {
    page["pagination_token"] = reply.pagination_token();
  }
  co_return page;
}

qorv_core::Task<Json> Client::files_list() const {
  Json all = Json::array();
  std::optional<std::string> token;
  std::set<std::string> seen;
  while (true) {
    Json page = co_await files_list_page(token);
    for (auto& record : page["data"]) all.push_back(std::move(record));
    if (!page.contains("pagination_token")) break;
    std::string next = page["pagination_token"].get<std::string>();
    if (!seen.insert(next).second) {
      throw qorv_core::RuntimeError("The file listing gave the pagination token '" + next +
                                    "' twice; stopping instead of listing forever.");
    }
    token = std::move(next);
  }
  co_return Json{{"data", std::move(all)}};
}

qorv_core::Task<Json> Client::files_get(std::string file_id) const {
  xai_api::RetrieveFileRequest request;
  request.set_file_id(std::move(file_id));
  auto reply = co_await transport_->unary<xai_api::File>("/xai_api.Files/RetrieveFile", request,
                                                         CallOptionsMaker::make(*options_));
  co_return file_record(reply);
}

qorv_core::Task<std::string> Client::files_content(std::string file_id) const {
  xai_api::RetrieveFileContentRequest request;
  request.set_file_id(std::move(file_id));
  auto stream = transport_->server_stream<xai_api::FileContentChunk>(
      "/xai_api.Files/RetrieveFileContent", request, CallOptionsMaker::make(*options_));
  std::string data;
  while (auto chunk = co_await stream.next()) data += chunk->data();
  co_return data;
}

qorv_core::Task<Json> Client::files_delete(std::string file_id) const {
  xai_api::DeleteFileRequest request;
  request.set_file_id(std::move(file_id));
  auto reply = co_await transport_->unary<xai_api::DeleteFileResponse>(
      "/xai_api.Files/DeleteFile", request, CallOptionsMaker::make(*options_));
  co_return Json{{"id", reply.id()}, {"deleted", reply.deleted()}};
}

}  // namespace qorv_clients::xai
