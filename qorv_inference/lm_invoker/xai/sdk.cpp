/*
 * Holds the process-wide slot for the factory that makes xAI clients and the default chat path of
 * `SdkClient`. A client request goes through `prepare_sdk_client`, which checks the package, reads
 * the slot and has the factory turn the parameters into a maker. The default chat calls narrow
 * step by step: keywords are built, `chat_answer` is awaited, and its view is split into members.
 * The factory must be installed before the first client is prepared.
 */
#include "qorv_inference/lm_invoker/xai/sdk.hpp"

#include <atomic>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"

namespace qorv_inference::lm_invoker::xai {

namespace {
// A local static is built on first use, so a factory can be installed during static
// initialization, whatever order the source files initialize in.
std::atomic<SdkClientFactory>& factory_slot() {
  static std::atomic<SdkClientFactory> slot{nullptr};
  return slot;
}
}  // namespace

qorv_core::Json chat_keywords(std::string model, qorv_core::Json messages,
                              const qorv_core::Json& config) {
  qorv_core::Json kwargs = qorv_core::Json::object();
  // Room for all: an ordered object that grows copies its values, the messages too.
  kwargs.get_ref<qorv_core::Json::object_t&>().reserve(2 + config.size());
  kwargs["model"] = std::move(model);
  kwargs["messages"] = std::move(messages);
  // Runs after the two fixed names so that an entry called "model" or "messages" overwrites them.
  // The reserve is then an upper bound: three entries, one of them "model", fill four of five
  // places.
  for (const auto& [key, value] : config.items()) kwargs[key] = value;
  return kwargs;
}

// No coroutine of its own: the keywords' call is what is awaited.
qorv_core::Task<SdkChatMembers> SdkClient::chat_members_from(std::string model,
                                                             qorv_core::Json messages,
                                                             const qorv_core::Json& config) {
  // `config` is read in full here, before the task is returned, so the default path needs the
  // reference only during this call.
  return chat_members(chat_keywords(std::move(model), std::move(messages), config));
}

qorv_core::Task<SdkChatMembers> SdkClient::chat_members(qorv_core::Json kwargs) {
  SdkChatAnswer answer = co_await chat_answer(std::move(kwargs));
  // An answer without outputs has no view to split, so its JSON form is passed on alone and the
  // other members keep their defaults.
  if (answer.whole) {
    SdkChatMembers whole;
    whole.whole = std::move(answer.whole);
    co_return whole;
  }
  co_return chat_members_of_view(std::move(answer.view));
}

void install_sdk_client_factory(SdkClientFactory factory) {
  factory_slot().store(factory);
}

bool sdk_available() {
  return factory_slot().load() != nullptr;
}

std::shared_ptr<const SdkClientMaker> prepare_sdk_client(
    const qorv_core::Json& params, const std::optional<qorv_core::Secret>& api_key) {
  // The full check (its lists, its error) only when the package is missing.
  if (!qorv_core::is_optional_package_available("xai_sdk")) {
    qorv_core::check_optional_packages("xai_sdk", {.extras = "xai"});
  }
  // Loaded once, so the null test and the call below use the same pointer.
  SdkClientFactory factory = factory_slot().load();
  if (factory == nullptr) {
    throw qorv_core::ImportError("The xAI SDK is not built in; install the extra 'xai'.");
  }
  return factory(params, api_key);
}

std::unique_ptr<SdkClient> make_sdk_client(const qorv_core::Json& params,
                                           const std::optional<qorv_core::Secret>& api_key) {
  return prepare_sdk_client(params, api_key)->make();
}

}  // namespace qorv_inference::lm_invoker::xai
