// The xAI SDK as the invoker and its file namespace see it: one client per operation, built
// from the invoker's client parameters, whose calls take and give the definitions' JSON
// forms. The parameters can be read once into a maker that then makes each operation's
// client. The xai component installs the gRPC client behind it; without the component,
// making a client raises the missing-package error naming the extra "xai".
//
//   std::unique_ptr<qorv_inference::lm_invoker::xai::SdkClient> client =
//       qorv_inference::lm_invoker::xai::make_sdk_client(params, key);
//   qorv_core::Json response = co_await client->chat_sample(kwargs);
//
//   std::shared_ptr<const qorv_inference::lm_invoker::xai::SdkClientMaker> maker =
//       qorv_inference::lm_invoker::xai::prepare_sdk_client(params, key);
//   std::unique_ptr<qorv_inference::lm_invoker::xai::SdkClient> next = maker->make();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"

namespace qorv_inference::lm_invoker::xai {

// GetChatCompletionChunk messages in their JSON form; destroying it cancels the call.
class SdkChunkStream {
 public:
  virtual ~SdkChunkStream() = default;
  // None at the end of the stream.
  virtual qorv_core::Task<std::optional<qorv_core::Json>> next() = 0;
};

// A chat answer as the invoker reads it: its view (the form of `response_view`, output.hpp),
// built from the answer's message itself; when the answer has no outputs, `whole` instead,
// its JSON form, which the invalid-answer error shows.
struct SdkChatAnswer {
  qorv_core::Json view = qorv_core::null_json();
  std::optional<qorv_core::Json> whole{};
};

// The chat keywords: "model", "messages" and the configuration's entries (an entry of either
// name replaces it).
qorv_core::Json chat_keywords(std::string model, qorv_core::Json messages,
                              const qorv_core::Json& config);

class SdkClient {
 public:
  virtual ~SdkClient() = default;
  // `kwargs`: "model", "messages" and the request configuration's entries; taken (its values
  // move into the request).
  virtual qorv_core::Task<qorv_core::Json> chat_sample(qorv_core::Json kwargs) = 0;
  // chat_sample's answer read as its view, without the answer's JSON form between.
  virtual qorv_core::Task<SdkChatAnswer> chat_answer(qorv_core::Json kwargs) = 0;
  // chat_answer's answer as its view's members (output.hpp); by default read from that view.
  virtual qorv_core::Task<SdkChatMembers> chat_members(qorv_core::Json kwargs);
  // chat_members of chat_keywords(model, messages, config), without that object where the
  // client can; by default that object is made and passed to chat_members.
  virtual qorv_core::Task<SdkChatMembers> chat_members_from(std::string model,
                                                            qorv_core::Json messages,
                                                            const qorv_core::Json& config);
  virtual std::unique_ptr<SdkChunkStream> chat_stream(qorv_core::Json kwargs) = 0;
  // "model", "prompt" and the request configuration's entries.
  virtual qorv_core::Task<qorv_core::Json> image_sample(const qorv_core::Json& kwargs) = 0;
  virtual qorv_core::Task<qorv_core::Json> get_language_model(std::string name) = 0;
  virtual qorv_core::Task<qorv_core::Json> get_image_generation_model(std::string name) = 0;
  // File records: {"id", "filename", "size", "created_at"}.
  virtual qorv_core::Task<qorv_core::Json> files_upload(std::string data, std::string filename) = 0;
  // {"data": every record, over all pages}.
  virtual qorv_core::Task<qorv_core::Json> files_list() = 0;
  virtual qorv_core::Task<qorv_core::Json> files_get(std::string file_id) = 0;
  virtual qorv_core::Task<std::string> files_content(std::string file_id) = 0;
  virtual qorv_core::Task<qorv_core::Json> files_delete(std::string file_id) = 0;
};

// The client parameters as read once: each client it makes is new, over the channel the
// parameters share (a channel is not held between clients). Used from any thread.
class SdkClientMaker {
 public:
  virtual ~SdkClientMaker() = default;
  // Without a key, each client reads XAI_API_KEY as it is made.
  virtual std::unique_ptr<SdkClient> make() const = 0;
};

// `params`: the invoker's client parameters ("timeout", "channel_options", and the caller's
// "api_host", "metadata", "use_insecure_channel", "root_certificates"); `api_key`: none
// reads XAI_API_KEY. A parameter the client does not take is TypeError.
using SdkClientFactory = std::shared_ptr<const SdkClientMaker> (*)(
    const qorv_core::Json& params, const std::optional<qorv_core::Secret>& api_key);

// Called by the xai component while the program starts.
void install_sdk_client_factory(SdkClientFactory factory);
bool sdk_available();
// ImportError naming the extra "xai" when no component installed a factory.
std::shared_ptr<const SdkClientMaker> prepare_sdk_client(
    const qorv_core::Json& params, const std::optional<qorv_core::Secret>& api_key);
// One client: prepare_sdk_client(params, api_key)->make().
std::unique_ptr<SdkClient> make_sdk_client(const qorv_core::Json& params,
                                           const std::optional<qorv_core::Secret>& api_key);

}  // namespace qorv_inference::lm_invoker::xai
