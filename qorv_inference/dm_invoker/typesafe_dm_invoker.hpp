// [BETA] TypeSafeDMInvoker: typed questions (true/false, choice, score) about a state through
// TypeSafe's System One API; OpenRouterDMInvoker reaches the same API through OpenRouter.
//
//   namespace dm = qorv_inference::dm_invoker;
//   namespace qs = qorv_inference::schema;
//   auto invoker = std::make_shared<dm::TypeSafeDMInvoker>(dm::TypeSafeDMInvokerOptions{
//       .model_name = "jev-latest", .api_key = qorv_core::Secret(key)});
//   qs::OrderedMap<qs::DMQuestion> questions = {
//       {"urgent", qs::DMQuestion::noul("Is this urgent?")}};
//   qs::DMContent state("The checkout page has been down for an hour.");
//   qs::DMOutput out = co_await invoker->invoke(std::move(state), std::move(questions));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/secret.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
#include "qorv_inference/dm_invoker/dm_invoker.hpp"

// The client is held behind the wrapper's pointer: a file that makes decision calls does not
// parse the REST, transport and HTTP client headers (include json_client.hpp to use it).
namespace qorv_clients {
class JsonClient;
}  // namespace qorv_clients

namespace qorv_inference::dm_invoker {

inline constexpr std::string_view TYPESAFE_BASE_URL = "https://api.typesafe.ai";
inline constexpr std::string_view TYPESAFE_API_KEY_ENV_VAR = "TYPESAFE_API_KEY";
// The System One call under the base URL (OpenRouter's base URL ends in "/api").
inline constexpr std::string_view SYSTEM_ONE_PATH = "/v1/systemone";

// The System One client: one JSON POST per call, TypeSafe's error names.
using TypeSafeClient = client_management::HookedClient<qorv_clients::JsonClient>;

struct TypeSafeDMInvokerOptions {
  std::string model_name{};
  // None or empty: TYPESAFE_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Client options over the invoker's: "api_key", "base_url" (no user information),
  // "model", "retry" ({"max_retries": n}: the client's own immediate retries, 0 unless
  // asked for), "timeout".
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_DM_INVOKER_OPTIONS
};

class TypeSafeDMInvoker : public client_management::PersistentClientMixin<TypeSafeClient>,
                          public BaseDMInvoker {
 public:
  using Options = TypeSafeDMInvokerOptions;

  // ValueError "If `api_key` is not provided, the `TYPESAFE_API_KEY` environment variable
  // must be set." without a key, before anything else.
  explicit TypeSafeDMInvoker(Options options);
  ~TypeSafeDMInvoker() override;

  std::string class_name() const override { return "TypeSafeDMInvoker"; }

  // The client's construction options, the key only as its fingerprint; also the identity a
  // shared ClientManager compares.
  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }

  void _build_config() override;
  qorv_core::Task<qorv_inference::schema::DMOutput> _invoke(
      const qorv_inference::schema::DMInput& dm_input) override;
  // {"type", "instructions", "criteria"}, "criteria" left out when the question has none.
  // ValueError "Unsupported question type: <type>" for a type without a client question.
  qorv_core::Json _format_question(
      const std::string& name, const qorv_inference::schema::DMQuestion& question) const override;
  qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> _process_answers(
      const qorv_core::Json& response) const override;
  // TypeError "The Decisions answer is not an object."; ValueError "The Decisions answer has
  // an unknown type." (the conversion failure nested) for a type that is no question type.
  static qorv_inference::schema::DMAnswer _process_answer(const qorv_core::Json& answer);
  std::optional<qorv_inference::schema::TokenUsage> _process_usage(
      const qorv_core::Json& response) const override;
  qorv_core::Json _process_metadata(const qorv_core::Json& response) const override;
  static qorv_core::Json _response_field(const qorv_core::Json& response, std::string_view field);

 protected:
  struct SharedTag {};
  // For subclasses on the same client (OpenRouter): the base options only; the subclass
  // then calls _init_client once the base construction ran.
  TypeSafeDMInvoker(SharedTag, BaseDMInvokerOptions base);
  // client_kwargs from the defaults and `model_kwargs`, the plain-http warning, then the
  // client's registration.
  void _init_client(qorv_core::Secret api_key, std::string base_url,
                    const std::optional<qorv_core::Json>& model_kwargs);

  std::shared_ptr<TypeSafeClient> _create_client() override;

  qorv_core::Secret api_key_;
};

}  // namespace qorv_inference::dm_invoker
