// BedrockLMInvoker: language models served by AWS Bedrock, over the Converse and
// ConverseStream operations. Standard and streamed output, text, document, image and video
// input, structured output through a forced tool, function tools. Each model call makes its
// own signed client and closes it when the call ends; the invoker's retry is the only one.
//
//   qorv_inference::lm_invoker::BedrockLMInvokerOptions options{
//       .model_name = "anthropic.claude-3-haiku-20240307-v1:0", .region_name = "us-west-2"};
//   auto invoker = std::make_shared<qorv_inference::lm_invoker::BedrockLMInvoker>(options);
//   qorv_inference::schema::LMInput prompt = std::string("Hello");
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(prompt);
//
// Credentials: the access keys given here, else a Bedrock API key in AWS_BEARER_TOKEN_BEDROCK,
// else AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN (no profiles, SSO or
// instance metadata). They are looked up at each call, so construction never fails for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock/output.hpp"
#include "qorv_inference/utils/aws.hpp"

namespace qorv_support::http {
class Client;
}

namespace qorv_clients::aws::bedrock_runtime {
class ClientFactory;
}  // namespace qorv_clients::aws::bedrock_runtime

namespace qorv_inference::lm_invoker {

struct BedrockLMInvokerOptions {
  std::string model_name{};
  std::optional<qorv_core::Secret> access_key_id = std::nullopt;
  std::optional<qorv_core::Secret> secret_access_key = std::nullopt;
  std::string region_name = "us-east-1";
  // Arguments of every client creation (never request fields): "endpoint_url" (a VPC
  // endpoint), "aws_session_token", "aws_access_key_id", "aws_secret_access_key" (texts) and
  // "timeout" (seconds). Copied: the caller's mapping is never changed.
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class BedrockLMInvoker : public BaseLMInvoker {
 public:
  using Options = BedrockLMInvokerOptions;

  // TypeError for a `model_kwargs` entry no client takes, or one of the wrong type.
  explicit BedrockLMInvoker(Options options);
  ~BedrockLMInvoker() override;

  std::string class_name() const override { return "BedrockLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // The caller's `model_kwargs`, then "service_name" ("bedrock-runtime") and "region_name";
  // the keys and session token as their fingerprints, never in clear.
  const qorv_core::Json& client_kwargs() const noexcept { return client_kwargs_.shown(); }

  // ---- request configuration ----
  void _build_config() override;
  qorv_core::Json _format_tool(const qorv_core::Tool& tool) const;

  // ---- model call ----
  qorv_core::Task<::qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                              const qorv_core::Json& config,
                                                              OutputTransformerChain* streamer,
                                                              bool stream) override;
  qorv_core::Task<::qorv_inference::schema::LMOutput> _invoke_standard(
      qorv_core::Json messages, const qorv_core::Json& config);
  // Emits each event as it is assembled; a stream that ends before "messageStop" is a
  // connection error, never an answer.
  qorv_core::Task<::qorv_inference::schema::LMOutput> _invoke_streaming(
      qorv_core::Json messages, const qorv_core::Json& config, OutputTransformerChain& streamer);
  // "modelId", "messages", then every key of the configuration unchanged.
  qorv_core::Json _request_params(qorv_core::Json messages, const qorv_core::Json& config) const;
  bedrock::OutputSettings _output_settings() const;

  // ---- message formatting ----
  std::pair<std::vector<::qorv_inference::schema::Message>, qorv_core::Json> _handle_system_message(
      std::vector<::qorv_inference::schema::Message> messages) const override;
  qorv_core::Json _format_messages(
      const std::vector<::qorv_inference::schema::Message>& messages) const override;
  qorv_core::Json _parse_attachment(
      const ::qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_tool_call(
      const ::qorv_inference::schema::ToolCall& content) const override;
  qorv_core::Json _parse_tool_result(
      const ::qorv_inference::schema::ToolResult& content) const override;
  qorv_core::Json _parse_text(const std::string& content,
                              const qorv_core::Json& kwargs) const override;

 private:
  static BaseLMInvokerOptions prepare(Options& options);

  ::qorv_inference::utils::AwsClientKwargs client_kwargs_{};
  // Under every call's client: its connections outlive the call (one pool per event loop).
  std::shared_ptr<qorv_support::http::Client> http_;
  // Every call's client is made from it: checked, resolved and signed with what it kept.
  std::shared_ptr<const qorv_clients::aws::bedrock_runtime::ClientFactory> clients_;
};

}  // namespace qorv_inference::lm_invoker
