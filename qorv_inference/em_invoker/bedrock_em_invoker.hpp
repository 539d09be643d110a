// BedrockEMInvoker: texts (and, with the Marengo models, images) to vectors with the
// embedding models on AWS Bedrock through InvokeModel, signed with SigV4. The family
// (Cohere, Titan, Marengo) comes from the model name; an application inference-profile ARN is
// looked up once, on the first call, to find the model behind it. Cohere sends one request
// per call, Titan and Marengo one per item, one after another.
//
//   auto invoker = std::make_shared<qorv_inference::em_invoker::BedrockEMInvoker>(
//       qorv_inference::em_invoker::BedrockEMInvokerOptions{
//           .model_name = "amazon.titan-embed-text-v2:0", .region_name = "us-west-2"});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/schema/bedrock.hpp"
#include "qorv_inference/utils/aws.hpp"

namespace qorv_support::http {
class Client;
}

namespace qorv_clients::aws::bedrock_runtime {
class ClientFactory;
}  // namespace qorv_clients::aws::bedrock_runtime

namespace qorv_inference::em_invoker {

namespace detail {
struct VectorListAnswer;
}  // namespace detail

// Model-name prefix to family, tried in this order.
inline constexpr std::array<std::pair<std::string_view, schema::bedrock::ModelType>, 3>
    MODEL_TYPE_PREFIX_MAP = {{{"cohere.embed", schema::bedrock::ModelType::COHERE},
                              {"amazon.titan-embed", schema::bedrock::ModelType::TITAN},
                              {"us.twelvelabs.marengo", schema::bedrock::ModelType::MARENGO}}};
// Together they recognise an application inference-profile ARN.
inline constexpr std::string_view INFERENCE_PROFILE_PREFIX = "arn:aws:bedrock:";
inline constexpr std::string_view INFERENCE_PROFILE_SUBSTRING = "application-inference-profile/";

struct BedrockEMInvokerOptions {
  // A Bedrock model id, or the ARN of an application inference profile (sent as `modelId`).
  std::string model_name{};
  // None: the environment's (AWS_ACCESS_KEY_ID, ...), read when a call makes its client.
  std::optional<qorv_core::Secret> access_key_id = std::nullopt;
  std::optional<qorv_core::Secret> secret_access_key = std::nullopt;
  std::string region_name = "us-east-1";
  // Arguments of every runtime client: "endpoint_url" (a VPC endpoint), "aws_session_token",
  // "aws_access_key_id", "aws_secret_access_key" (texts) and "timeout" (seconds). Copied;
  // "service_name" and "region_name" are always the invoker's.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
  // Replaces https://bedrock.{region}.amazonaws.com for the inference-profile look-up (a VPC
  // endpoint, a test server).
  std::optional<std::string> control_plane_endpoint_url = std::nullopt;
};

class BedrockEMInvoker final : public BaseEMInvoker {
 public:
  using Options = BedrockEMInvokerOptions;

  // ValueError "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve
  // Labs Marengo embedding models. Unsupported model name: <name>. " for a name of no family
  // (a profile ARN is checked after its look-up); TypeError for a `model_kwargs` entry no
  // client takes.
  explicit BedrockEMInvoker(Options options);
  ~BedrockEMInvoker() override;

  std::string class_name() const override { return "BedrockEMInvoker"; }

  // The family of `model_name`; none when no prefix matches.
  static std::optional<schema::bedrock::ModelType> _model_type_of(std::string_view model_name);
  // Whether `model_name` is an application inference-profile ARN.
  static bool _is_inference_profile(std::string_view model_name);
  // The model id of a GetInferenceProfile answer: its first model's "modelArn" after the
  // first "/"; ValueError "Inference profile has no associated models." otherwise.
  static std::string _inference_profile_model(const qorv_core::Json& profile);

  // The profile look-up, once (concurrent first calls share it): under the retry
  // configuration's time-out and retries, its failures translated; an unusable answer is the
  // ValueError above, and a failed look-up is tried again by the next call.
  qorv_core::Task<void> _prepare_invocation() override;
  // Cohere: "input_type" "search_document" for a list, "search_query" for one content.
  qorv_core::Json _format_hyperparameters(qorv_core::Json hyperparameters,
                                          bool is_list_input) const override;
  // Marengo: {"inputType": "text", "inputText": text}; the text itself otherwise.
  qorv_core::Json _parse_text(const std::string& content) const override;
  // Marengo: {"inputType": "image", "mediaSource": {"base64String": ...}}; ValueError "The
  // '<model>' model does not support attachments." otherwise.
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  // The family; none until an inference profile has been looked up.
  std::optional<schema::bedrock::ModelType> _model_type{};
  // The model behind the inference profile, once looked up.
  std::optional<std::string> _profile_model{};
  // The caller's `model_kwargs`, then "service_name" ("bedrock-runtime") and "region_name";
  // the keys and session token as their fingerprints, never in clear.
  const qorv_core::Json& client_kwargs() const noexcept { return client_kwargs_.shown(); }

 private:
  qorv_core::Task<qorv_core::Json> get_inference_profile();
  // Each answer as JSON, or for the Cohere family its vectors read straight when they can be.
  qorv_core::Task<std::vector<detail::VectorListAnswer>> invoke_bodies(
      std::vector<std::string> bodies);

  ::qorv_inference::utils::AwsClientKwargs client_kwargs_{};
  // For the inference-profile look-up.
  std::optional<qorv_core::Secret> access_key_id_;
  std::optional<qorv_core::Secret> secret_access_key_;
  std::string region_name_;
  std::optional<std::string> control_plane_endpoint_url_;
  qorv_core::AsyncMutex profile_lock_{};
  // Under every call's client: its connections outlive the call (one pool per event loop).
  std::shared_ptr<qorv_support::http::Client> http_;
  // Every call's client is made from it: checked, resolved and signed with what it kept.
  std::shared_ptr<const qorv_clients::aws::bedrock_runtime::ClientFactory> clients_;
};

}  // namespace qorv_inference::em_invoker
