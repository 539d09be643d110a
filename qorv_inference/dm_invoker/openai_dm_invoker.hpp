// OpenAIDMInvoker: typed questions about a state answered by an OpenAI decision model, all
// questions of a call in one Decisions request.
//
//   auto invoker = std::make_shared<OpenAIDMInvoker>(OpenAIDMInvokerOptions{
//       .model_name = "decider-1", .api_key = qorv_core::Secret(key)});
//   qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions = {
//       {"urgent", qorv_inference::schema::DMQuestion::noul(qorv_inference::schema::DMContent("Is
//       this urgent?"))}};
//   qorv_inference::schema::DMOutput out = co_await
//   invoker->invoke(qorv_inference::schema::DMContent("Server down"), questions);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/secret.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
#include "qorv_inference/dm_invoker/dm_invoker.hpp"
#include "qorv_inference/invoker_core/openai_client_settings.hpp"

namespace qorv_clients::openai {
class Client;
}  // namespace qorv_clients::openai

namespace qorv_inference::dm_invoker {

using OpenAIDMClient = client_management::HookedClient<qorv_clients::openai::Client>;

struct OpenAIDMInvokerOptions {
  std::string model_name{};
  // None: the client reads OPENAI_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Client construction options laid over the invoker's own: "api_key", "base_url",
  // "timeout", "organization", "project", "default_headers". "max_retries" other than 0 is
  // refused: the wire client never retries, the invoker's retry configuration does.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_DM_INVOKER_OPTIONS
};

class OpenAIDMInvoker final : public client_management::PersistentClientMixin<OpenAIDMClient>,
                              public BaseDMInvoker {
 public:
  using Options = OpenAIDMInvokerOptions;

  explicit OpenAIDMInvoker(Options options);
  ~OpenAIDMInvoker() override;

  std::string class_name() const override { return "OpenAIDMInvoker"; }
  // The keyword map every client is built from (the key only as its fingerprint); also the
  // connection identity a shared ClientManager compares.
  const qorv_core::Json& client_kwargs() const { return PersistentClientMixin::client_kwargs; }

  qorv_core::Task<qorv_inference::schema::DMOutput> _invoke(
      const qorv_inference::schema::DMInput& dm_input) override;

  // ---- state: one user message of text and image parts ----
  qorv_core::Json _format_state(const qorv_inference::schema::DMContent& state) const override;
  std::vector<qorv_core::Json> _format_state_parts(const qorv_inference::schema::DMValue& value,
                                                   std::vector<qorv_core::Json>& images) const;
  std::vector<qorv_core::Json> _format_mapping(const qorv_inference::schema::DMObject& mapping,
                                               std::vector<qorv_core::Json>& images) const;
  qorv_core::Json _serialize_mapping_value(const qorv_inference::schema::DMValue& value,
                                           std::vector<qorv_core::Json>& images) const;
  static std::string _image_placeholder(std::size_t index,
                                        const qorv_inference::schema::AttachmentPtr& attachment);
  // ---- questions: a list of predicate, choice and score questions ----
  qorv_core::Json _format_questions(
      const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion>& questions)
      const override;
  qorv_core::Json _format_question(
      const std::string& name, const qorv_inference::schema::DMQuestion& question) const override;
  static qorv_core::Json _format_noul_question(const std::string& name,
                                               const std::string& instructions,
                                               const qorv_inference::schema::DMQuestion& question);
  static qorv_core::Json _format_choice_question(
      const std::string& name, const std::string& instructions,
      const qorv_inference::schema::DMQuestion& question);
  static qorv_core::Json _format_score_question(const std::string& name,
                                                const std::string& instructions,
                                                const qorv_inference::schema::DMQuestion& question);
  static qorv_core::Json _format_text(const std::string& content);
  static qorv_core::Json _format_attachment(const qorv_inference::schema::AttachmentPtr& content);
  // ---- answers and usage ----
  qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> _process_answers(
      const qorv_core::Json& response) const override;
  static qorv_inference::schema::DMAnswer _process_answer(const qorv_core::Json& answer);
  std::optional<qorv_inference::schema::TokenUsage> _process_usage(
      const qorv_core::Json& response) const override;
  // Token counts that cannot be reconciled give no usage, not a failed output: the metadata
  // then marks the usage invalid with the reason.
  qorv_core::Json _process_metadata(const qorv_core::Json& response) const override;

 protected:
  std::shared_ptr<OpenAIDMClient> _create_client() override;

 private:
  invoker_core::OpenAIClientSettings client_settings_{};
};

}  // namespace qorv_inference::dm_invoker
