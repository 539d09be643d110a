// [BETA] OpenRouterDMInvoker: TypeSafe-compatible decision models served by OpenRouter's
// System One API, with provider routing preferences and inline images anywhere in the state.
//
//   auto invoker = std::make_shared<OpenRouterDMInvoker>(OpenRouterDMInvokerOptions{
//       .model_name = "typesafe/jev-1.13", .api_key = qorv_core::Secret(key),
//       .provider = qorv_core::Json("typesafe")});
//   qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions = {
//       {"refund", qorv_inference::schema::DMQuestion::noul("Does the customer ask for a
//       refund?")}};
//   qorv_inference::schema::DMContent state("A customer requests a refund.");
//   qorv_inference::schema::DMOutput out = co_await invoker->invoke(std::move(state),
//   std::move(questions));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"

namespace qorv_inference::dm_invoker {

inline constexpr std::string_view TYPESAFE_OPENROUTER_BASE_URL = "https://openrouter.ai/api";
inline constexpr std::string_view OPENROUTER_API_KEY_ENV_VAR = "OPENROUTER_API_KEY";

struct OpenRouterDMInvokerOptions {
  std::string model_name{};
  // None or empty: OPENROUTER_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Routing preferences: a provider name, a list of names (an "order"), or a mapping of
  // OpenRouter's options sent unchanged.
  std::optional<qorv_core::Json> provider = std::nullopt;
  // Client options over the invoker's, as for TypeSafeDMInvoker ("base_url": another
  // OpenRouter-compatible endpoint).
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_DM_INVOKER_OPTIONS
};

class OpenRouterDMInvoker final : public TypeSafeDMInvoker {
 public:
  using Options = OpenRouterDMInvokerOptions;

  // ValueError "If `api_key` is not provided, the `OPENROUTER_API_KEY` environment variable
  // must be set." without a key.
  explicit OpenRouterDMInvoker(Options options);

  std::string class_name() const override { return "OpenRouterDMInvoker"; }

  void _build_config() override;
  // The request options travel as the client's "extra_body" (none when empty).
  qorv_core::Task<qorv_inference::schema::DMOutput> _invoke(
      const qorv_inference::schema::DMInput& dm_input) override;
  qorv_core::Json _format_state(const qorv_inference::schema::DMContent& state) const override;

  std::optional<qorv_core::Json> provider_config{};
};

}  // namespace qorv_inference::dm_invoker
