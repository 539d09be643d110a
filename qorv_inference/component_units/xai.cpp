// The xai component: the gRPC transport (qorv_clients/grpc/), the xAI client over it
// (qorv_clients/xai/) behind the invoker's SDK seam, and the packages they stand in for. Its
// link option keeps this unit in the program (nothing else refers to it).
#include "qorv_inference/lm_invoker/schema/xai.hpp"


#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/arena.h>

#include "qorv_clients/grpc/proto_json.hpp"
#include "qorv_clients/xai/client.hpp"
#include "qorv_clients/xai/proto/chat.pb.h"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/lm_invoker/xai/sdk.hpp"
#include "qorv_support/json/release.hpp"

namespace {

using qorv_core::Json;
namespace sdk = qorv_inference::lm_invoker::xai;
namespace xai_wire = qorv_inference::lm_invoker::schema::xai;

// ---- a chat answer's view, read from its message ----
// What response_view (lm_invoker/xai/output.cpp) reads of the answer's JSON form, member for
// member and in its order: the texts as they are (a field at its default is absent there and
// empty here), enumerations by their number where the view keeps a number, by name where it
// keeps a name (an unknown number, a number there, is none), the usage in its JSON form.

std::string key(std::string_view name) {
  return std::string(name);
}

void join(std::string& to, std::string* text) {
  if (to.empty()) {
    to = std::move(*text);
  } else {
    to += *text;
  }
}

// FinishReason_Name without its descriptor look-up at each answer.
const std::string& finish_reason_name(int number) {
  static const qorv_clients::EnumNames names(*xai_api::FinishReason_descriptor());
  const std::string* name = names.name(number);
  return name ? *name : xai_api::FinishReason_Name(number);
}

Json tool_call_view(xai_api::ToolCall& call) {
  Json out = Json::object();
  out[key(xai_wire::Key::ID)] = std::move(*call.mutable_id());
  out[key(xai_wire::Key::TYPE)] = static_cast<int>(call.type());
  Json function = Json::object();
  if (call.has_function()) {
    function[key(xai_wire::Key::NAME)] = std::move(*call.mutable_function()->mutable_name());
    function[key(xai_wire::Key::ARGUMENTS)] =
        std::move(*call.mutable_function()->mutable_arguments());
  }
  out[key(xai_wire::Key::FUNCTION)] = std::move(function);
  return out;
}

Json tool_calls_view(xai_api::CompletionMessage& message) {
  Json calls = Json::array();
  for (auto& call : *message.mutable_tool_calls()) calls.push_back(tool_call_view(call));
  return calls;
}

// The usage's JSON form (proto_to_json's): its counts written straight from the message, in
// field-number order and without those at zero; the tools list and the cost, which answers
// rarely carry, through the reflection.
Json usage_json(xai_api::SamplingUsage& usage) {
  if (usage.server_side_tools_used_size() != 0 || usage.has_cost_in_usd_ticks()) {
    return qorv_clients::proto_to_json(std::move(usage));
  }
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(8);
  const auto count = [&members](std::string_view name, std::int32_t value) {
    if (value != 0) members.emplace_back(std::string(name), Json(std::int64_t{value}));
  };
  count("completion_tokens", usage.completion_tokens());
  count("prompt_tokens", usage.prompt_tokens());
  count("total_tokens", usage.total_tokens());
  count("prompt_text_tokens", usage.prompt_text_tokens());
  count("prompt_image_tokens", usage.prompt_image_tokens());
  count("reasoning_tokens", usage.reasoning_tokens());
  count("cached_prompt_text_tokens", usage.cached_prompt_text_tokens());
  count("num_sources_used", usage.num_sources_used());
  return out;
}

// Whether the answer's JSON form would refuse its `created` time (out of the years 1 to 9999,
// or nanoseconds out of a second), without writing that form.
bool created_refused(const xai_api::GetChatCompletionResponse& reply) {
  constexpr std::int64_t MIN_SECONDS = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t MAX_SECONDS = 253402300799;  // 9999-12-31T23:59:59Z
  const auto& created = reply.created();
  return created.seconds() < MIN_SECONDS || created.seconds() > MAX_SECONDS ||
         created.nanos() < 0 || created.nanos() >= 1000000000;
}

// A server-side tool's output (a ROLE_TOOL message) in its view form.
Json tool_output_view(xai_api::CompletionMessage& message) {
  Json view = Json::object();
  view[key(xai_wire::Key::CONTENT)] = std::move(*message.mutable_content());
  view[key(xai_wire::Key::TOOL_CALLS)] = tool_calls_view(message);
  return Json{{key(xai_wire::Key::MESSAGE), std::move(view)}};
}

// The one member whose JSON form can be refused: read alone, it is refused as the whole.
void refuse_unreadable_created(const xai_api::GetChatCompletionResponse& reply) {
  if (!reply.has_created() || !created_refused(reply)) return;
  xai_api::GetChatCompletionResponse created;
  *created.mutable_created() = reply.created();
  (void)qorv_clients::xai::Client::answer_json(std::move(created));
}

Json answer_view(xai_api::GetChatCompletionResponse& reply) {
  std::string content;
  std::string reasoning;
  Json tool_calls = Json::array();
  Json tool_outputs = Json::array();
  std::optional<std::string> finish_reason;
  for (auto& out : *reply.mutable_outputs()) {
    if (out.has_message()) {
      xai_api::CompletionMessage& message = *out.mutable_message();
      if (message.role() == xai_api::ROLE_TOOL) {
        tool_outputs.push_back(tool_output_view(message));
        continue;
      }
      join(content, message.mutable_content());
      join(reasoning, message.mutable_reasoning_content());
      for (auto& call : *message.mutable_tool_calls()) tool_calls.push_back(tool_call_view(call));
    }
    if (out.finish_reason() != xai_api::REASON_INVALID &&
        xai_api::FinishReason_IsValid(out.finish_reason())) {
      finish_reason = finish_reason_name(out.finish_reason());
    }
  }
  Json view = Json::object();
  // Room for every member: an ordered object that grows copies its values (the content too).
  view.get_ref<Json::object_t&>().reserve(7);
  view[key(xai_wire::Key::CONTENT)] = std::move(content);
  view[key(xai_wire::Key::REASONING_CONTENT)] = std::move(reasoning);
  view[key(xai_wire::Key::TOOL_CALLS)] = std::move(tool_calls);
  view[key(xai_wire::Key::TOOL_OUTPUTS)] = std::move(tool_outputs);
  Json citations = Json::array();
  for (auto& url : *reply.mutable_citations()) citations.push_back(std::move(url));
  view[key(xai_wire::Key::CITATIONS)] = std::move(citations);
  if (reply.has_usage()) view[key(xai_wire::Key::USAGE)] = usage_json(*reply.mutable_usage());
  if (finish_reason) view[key(xai_wire::Key::FINISH_REASON)] = std::move(*finish_reason);
  return view;
}

sdk::SdkChatAnswer chat_answer_of(xai_api::GetChatCompletionResponse& reply) {
  if (reply.outputs_size() == 0) {
    return {Json(), qorv_clients::xai::Client::answer_json(std::move(reply))};
  }
  refuse_unreadable_created(reply);
  return {answer_view(reply), std::nullopt};
}

// The members of answer_view, read from the message the same way; the usage's counts as
// numbers instead of its JSON form.
sdk::SdkChatMembers chat_members_of(xai_api::GetChatCompletionResponse& reply) {
  sdk::SdkChatMembers members;
  if (reply.outputs_size() == 0) {
    members.whole = qorv_clients::xai::Client::answer_json(std::move(reply));
    return members;
  }
  refuse_unreadable_created(reply);
  for (auto& out : *reply.mutable_outputs()) {
    if (out.has_message()) {
      xai_api::CompletionMessage& message = *out.mutable_message();
      if (message.role() == xai_api::ROLE_TOOL) {
        members.tool_outputs.push_back(tool_output_view(message));
        continue;
      }
      join(members.content, message.mutable_content());
      join(members.reasoning_content, message.mutable_reasoning_content());
      for (auto& call : *message.mutable_tool_calls()) {
        members.tool_calls.push_back(tool_call_view(call));
      }
    }
    if (out.finish_reason() != xai_api::REASON_INVALID &&
        xai_api::FinishReason_IsValid(out.finish_reason())) {
      members.finish_reason = finish_reason_name(out.finish_reason());
    }
  }
  members.citations.reserve(static_cast<std::size_t>(reply.citations_size()));
  for (auto& url : *reply.mutable_citations()) members.citations.push_back(std::move(url));
  if (reply.has_usage()) {
    const xai_api::SamplingUsage& usage = reply.usage();
    members.usage = sdk::SdkChatMembers::Usage{
        .prompt_tokens = usage.prompt_tokens(),
        .completion_tokens = usage.completion_tokens(),
        .reasoning_tokens = usage.reasoning_tokens(),
        .cached_prompt_text_tokens = usage.cached_prompt_text_tokens()};
  }
  return members;
}

// The request and the answer live for the call only: their messages go on one arena, freed
// at once. Its first block is one the thread kept from its last call (FirstBlock); blocks
// beyond it are 1,024 bytes, which stay in glibc's per-thread cache (up to 1,032), where a
// larger one would take its large-block path, which merges every freed small block first.
google::protobuf::ArenaOptions answer_arena_options(char* first_block, std::size_t size) {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 1024;
  options.max_block_size = 1024;
  options.initial_block = first_block;
  options.initial_block_size = size;
  return options;
}

// The thread's kept first block. `kept_block` has no destructor, so it can still be read while
// the thread exits; `KeptBlockOwner` frees the block then and leaves CLOSED behind.
char closed_mark;
char* const CLOSED = &closed_mark;
thread_local char* kept_block = nullptr;
struct KeptBlockOwner {
  ~KeptBlockOwner() { ::operator delete(std::exchange(kept_block, CLOSED)); }
};
thread_local KeptBlockOwner kept_block_owner;

// Out of line: inlined into the coroutine, a compiler may reuse the thread-local's address
// computed before a suspension after the call resumed on another thread.
[[gnu::noinline]] char* take_kept_block() {
  (void)&kept_block_owner;  // its destructor is registered with the thread's first use
  if (kept_block != nullptr && kept_block != CLOSED) return std::exchange(kept_block, nullptr);
  return nullptr;
}
// False when the thread keeps one already (or is exiting): the caller frees the block.
[[gnu::noinline]] bool keep_block(char* block) {
  (void)&kept_block_owner;
  if (kept_block != nullptr) return false;
  kept_block = block;
  return true;
}

// A call's first arena block: the thread's kept one when it has one, a new one otherwise.
// Given back on the thread the call ends on, which keeps it unless it already keeps one. A
// plain call's two messages fill 872 bytes of it; two blocks of 1,024 were made and freed for
// them before.
class FirstBlock {
 public:
  static constexpr std::size_t SIZE = 2048;
  FirstBlock() : block_(take_kept_block()) {
    if (block_ == nullptr) block_ = static_cast<char*>(::operator new(SIZE));
  }
  ~FirstBlock() {
    if (!keep_block(block_)) ::operator delete(block_);
  }
  FirstBlock(const FirstBlock&) = delete;
  FirstBlock& operator=(const FirstBlock&) = delete;
  char* get() const { return block_; }

 private:
  char* block_;
};

// What a chat request is made from: its keywords, or (`plain`) a plain conversation's model
// and messages apart, whose request bytes are written from them into the call.
struct RequestSource {
  Json kwargs;
  qorv_clients::xai::Client::PlainConversation conversation;
  bool plain = false;
};

// The one coroutine between the invoker and the transport's call; `read` takes what the
// caller wants off the answer.
template <typename Answer>
qorv_core::Task<Answer> sampled(const qorv_clients::xai::Client& client, RequestSource source,
                                Answer (*read)(xai_api::GetChatCompletionResponse&)) {
  // The block outlives the arena, whose destructor still reads it.
  const FirstBlock first;
  google::protobuf::Arena arena(answer_arena_options(first.get(), FirstBlock::SIZE));
  auto* reply = google::protobuf::Arena::CreateMessage<xai_api::GetChatCompletionResponse>(&arena);
  if (source.plain) {
    // No request message: its bytes are written from the conversation, which is then freed
    // bottom-up.
    qorv_core::Task<void> call = client.plain_sample_into(source.conversation, *reply);
    co_await std::move(call);
    qorv_support::json::release(source.conversation.messages);
  } else {
    auto* request =
        google::protobuf::Arena::CreateMessage<xai_api::GetCompletionsRequest>(&arena);
    qorv_clients::xai::Client::completion_request_into(std::move(source.kwargs), *request);
    qorv_core::Task<void> call = client.chat_sample_into(*request, *reply);
    co_await std::move(call);
  }
  co_return read(*reply);
}

qorv_core::Task<sdk::SdkChatMembers> chat_members(const qorv_clients::xai::Client& client,
                                                  Json kwargs) {
  RequestSource source;
  source.kwargs = std::move(kwargs);
  return sampled(client, std::move(source), &chat_members_of);
}

// chat_members of a plain conversation, its request set from the model and messages apart.
qorv_core::Task<sdk::SdkChatMembers> plain_chat_members(const qorv_clients::xai::Client& client,
                                                        std::string model, Json messages,
                                                        std::size_t size) {
  RequestSource source;
  source.conversation.model = std::move(model);
  source.conversation.messages = std::move(messages);
  source.conversation.size = size;
  source.plain = true;
  return sampled(client, std::move(source), &chat_members_of);
}

qorv_core::Task<sdk::SdkChatAnswer> chat_answer(const qorv_clients::xai::Client& client,
                                                Json kwargs) {
  RequestSource source;
  source.kwargs = std::move(kwargs);
  return sampled(client, std::move(source), &chat_answer_of);
}

class ChunkStream final : public sdk::SdkChunkStream {
 public:
  explicit ChunkStream(qorv_clients::xai::ChunkStream stream) : stream_(std::move(stream)) {}
  qorv_core::Task<std::optional<Json>> next() override { return stream_.next(); }

 private:
  qorv_clients::xai::ChunkStream stream_;
};

class Client final : public sdk::SdkClient {
 public:
  explicit Client(std::shared_ptr<const qorv_clients::xai::Client::Prepared> prepared)
      : client_(std::move(prepared)) {}
  qorv_core::Task<Json> chat_sample(Json kwargs) override {
    return client_.chat_sample(std::move(kwargs));
  }
  qorv_core::Task<sdk::SdkChatAnswer> chat_answer(Json kwargs) override {
    return ::chat_answer(client_, std::move(kwargs));
  }
  qorv_core::Task<sdk::SdkChatMembers> chat_members(Json kwargs) override {
    return ::chat_members(client_, std::move(kwargs));
  }
  qorv_core::Task<sdk::SdkChatMembers> chat_members_from(std::string model, Json messages,
                                                         const Json& config) override {
    // Only a plain conversation is set apart; any other goes through its keywords.
    // The check sizes the request too: its bytes are written with no walk to size them.
    if (config.empty()) {
      if (const std::optional<std::size_t> size =
              qorv_clients::xai::Client::plain_completion_size(model, messages)) {
        return plain_chat_members(client_, std::move(model), std::move(messages), *size);
      }
    }
    return SdkClient::chat_members_from(std::move(model), std::move(messages), config);
  }
  std::unique_ptr<sdk::SdkChunkStream> chat_stream(Json kwargs) override {
    return std::make_unique<ChunkStream>(client_.chat_stream(std::move(kwargs)));
  }
  qorv_core::Task<Json> image_sample(const Json& kwargs) override {
    return client_.image_sample(kwargs);
  }
  qorv_core::Task<Json> get_language_model(std::string name) override {
    return client_.get_language_model(std::move(name));
  }
  qorv_core::Task<Json> get_image_generation_model(std::string name) override {
    return client_.get_image_generation_model(std::move(name));
  }
  qorv_core::Task<Json> files_upload(std::string data, std::string filename) override {
    return client_.files_upload(std::move(data), std::move(filename));
  }
  qorv_core::Task<Json> files_list() override { return client_.files_list(); }
  qorv_core::Task<Json> files_get(std::string file_id) override {
    return client_.files_get(std::move(file_id));
  }
  qorv_core::Task<std::string> files_content(std::string file_id) override {
    return client_.files_content(std::move(file_id));
  }
  qorv_core::Task<Json> files_delete(std::string file_id) override {
    return client_.files_delete(std::move(file_id));
  }

 private:
  qorv_clients::xai::Client client_;
};

// The client parameters as the client's options; a name the client does not take is the
// SDK's TypeError.
qorv_clients::xai::ClientOptions client_options(const Json& params,
                                                const std::optional<qorv_core::Secret>& key) {
  qorv_clients::xai::ClientOptions options;
  options.api_key = key;
  for (const auto& [name, value] : params.items()) {
    if (name == "timeout") {
      if (!value.is_null()) options.timeout = value.get<double>();
    } else if (name == "channel_options") {
      for (const auto& pair : value) {
        options.channel_options.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<int>());
      }
    } else if (name == "api_host") {
      options.api_host = value.get<std::string>();
    } else if (name == "metadata") {
      for (const auto& pair : value) {
        options.metadata.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    } else if (name == "use_insecure_channel") {
      options.use_insecure_channel = value.get<bool>();
    } else if (name == "root_certificates") {
      options.root_certificates = value.get<std::string>();
    } else {
      throw qorv_core::TypeError("Client.__init__() got an unexpected keyword argument '" + name +
                                 "'");
    }
  }
  return options;
}

// The options are read into what every client shares once; a client is then made from it
// without copying them.
class ClientMaker final : public sdk::SdkClientMaker {
 public:
  explicit ClientMaker(qorv_clients::xai::ClientOptions options)
      : prepared_(qorv_clients::xai::Client::prepare(std::move(options))) {}
  std::unique_ptr<sdk::SdkClient> make() const override {
    return std::make_unique<Client>(prepared_);
  }

 private:
  std::shared_ptr<const qorv_clients::xai::Client::Prepared> prepared_;
};

std::shared_ptr<const sdk::SdkClientMaker> prepare_client(
    const Json& params, const std::optional<qorv_core::Secret>& key) {
  return std::make_shared<ClientMaker>(client_options(params, key));
}

// Ahead of the default priority: an invoker the program constructs at namespace scope, in
// whichever unit, finds the client factory and the packages already there.
struct Installer {
  Installer() {
    qorv_core::provide_optional_packages({"grpc", "xai_sdk"});
    sdk::install_sdk_client_factory(&prepare_client);
  }
};
[[maybe_unused]] [[gnu::init_priority(1000)]] const Installer installer;

}  // namespace

extern "C" void qorv_inference_xai_component() {}
