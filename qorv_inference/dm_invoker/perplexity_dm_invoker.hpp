// [BETA] PerplexityDMInvoker: typed questions about a state through Perplexity's decisions
// endpoint, inline images allowed in the state.
//
//   namespace dm = qorv_inference::dm_invoker;
//   namespace qs = qorv_inference::schema;
//   auto invoker = std::make_shared<dm::PerplexityDMInvoker>(dm::PerplexityDMInvokerOptions{
//       .model_name = "pplx-decider-v1-27b", .api_key = qorv_core::Secret(key)});
//   qs::DMCriteriaMap teams = {{"billing", std::nullopt}, {"support", std::nullopt}};
//   qs::OrderedMap<qs::DMQuestion> questions = {
//       {"team", qs::DMQuestion::choice("Which team?", std::move(teams))}};
//   qs::DMContent state("I was charged twice.");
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
struct JsonClientOptions;
}  // namespace qorv_clients

namespace qorv_inference::dm_invoker {

// The default endpoint; "base_url" in `model_kwargs` puts the same path under another origin.
inline constexpr std::string_view PERPLEXITY_API_BASE_URL = "https://api.perplexity.ai";
inline constexpr std::string_view PERPLEXITY_DECISIONS_PATH = "/v1/decisions";
inline constexpr std::string_view PERPLEXITY_API_DECISIONS_ENDPOINT =
    "https://api.perplexity.ai/v1/decisions";
inline constexpr std::string_view PERPLEXITY_API_KEY_ENV_VAR = "PERPLEXITY_API_KEY";

// The decisions client: one JSON POST per call, a plain HTTP client's error names
// ("httpx.HTTPStatusError" with status_code and body kept).
using PerplexityClient = client_management::HookedClient<qorv_clients::JsonClient>;

struct PerplexityDMInvokerOptions {
  std::string model_name{};
  // None or empty: PERPLEXITY_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // HTTP client settings over the invoker's: "timeout" (seconds or none), "base_url" (no
  // user information).
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_DM_INVOKER_OPTIONS
};

class PerplexityDMInvoker final : public client_management::PersistentClientMixin<PerplexityClient>,
                                  public BaseDMInvoker {
 public:
  using Options = PerplexityDMInvokerOptions;

  // ValueError "If `api_key` is not provided, the `PERPLEXITY_API_KEY` environment variable
  // must be set." without a key, before anything else.
  explicit PerplexityDMInvoker(Options options);
  ~PerplexityDMInvoker() override;

  std::string class_name() const override { return "PerplexityDMInvoker"; }

  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }

  qorv_core::Task<qorv_inference::schema::DMOutput> _invoke(
      const qorv_inference::schema::DMInput& dm_input) override;
  qorv_core::Json _format_state(const qorv_inference::schema::DMContent& state) const override;
  qorv_core::Json _format_question(
      const std::string& name, const qorv_inference::schema::DMQuestion& question) const override;
  qorv_core::Json _format_content(const qorv_inference::schema::DMContent& content) const;
  static qorv_core::Json _format_attachment(
      const qorv_inference::schema::AttachmentPtr& attachment);
  qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> _process_answers(
      const qorv_core::Json& response) const override;
  // TypeError "The Decisions answer is not an object."; ValueError "The Decisions answer has
  // an unknown type." (the conversion failure nested).
  static qorv_inference::schema::DMAnswer _process_answer(const qorv_core::Json& answer);
  std::optional<qorv_inference::schema::TokenUsage> _process_usage(
      const qorv_core::Json& response) const override;

 protected:
  std::shared_ptr<PerplexityClient> _create_client() override;
  // The key takes part as itself (digested), so two keys never share a managed client.
  client_management::ConnectionIdentity _connection_identity() const override;

 private:
  qorv_clients::JsonClientOptions client_options() const;

  qorv_core::Secret api_key_;
};

}  // namespace qorv_inference::dm_invoker
