#include "qorv_inference/lm_invoker/xai/sdk.hpp"

#include <atomic>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"

namespace qorv_inference::lm_invoker::xai {

namespace {
std::atomic<SdkClientFactory>& factory_slot() {
  static std::atomic<SdkClientFactory> slot{nullptr};
  return slot;
}
}  // namespace

qorv_core::Task<SdkChatMembers> SdkClient::chat_members(qorv_core::Json kwargs) {
  SdkChatAnswer answer = co_await chat_answer(std::move(kwargs));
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
