// LangChainLMInvoker: any LangChain chat model as a language-model invoker, given as an
// object or built from a registered class path. Standard and streamed calls, system, user and
// assistant messages, text and image input, tools, structured output, usage and finish
// details; retries and time-outs are the invoker's own.
//
//   qorv_inference::lm_invoker::LangChainLMInvokerOptions options{
//       .model_class_path = "qorv_inference.ChatCompletions", .model_name = "gpt-4.1-mini",
//       .model_kwargs = qorv_core::Json{{"base_url", "http://localhost:11434/v1"}}};
//   auto invoker = std::make_shared<qorv_inference::lm_invoker::LangChainLMInvoker>(options);
//   qorv_inference::schema::LMInput prompt = std::string("Hello");
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(prompt);
//
// A model built from the class path gets "timeout" (the retry configuration's) and
// "max_retries" 0 over the caller's `model_kwargs`; a given model is used unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/utils/langchain_chat_model.hpp"

namespace qorv_inference::lm_invoker {

// The LangChain message class of a plain message of each role.
const std::vector<std::pair<qorv_inference::schema::MessageRole, std::string>>& MESSAGE_CLASS_MAP();

struct LangChainLMInvokerOptions {
  // Wins over the class path when given.
  std::shared_ptr<utils::langchain::BaseChatModel> model = nullptr;
  // "<package>.<class>" of a registered chat-model class, built with model=`model_name`.
  std::optional<std::string> model_class_path = std::nullopt;
  std::optional<std::string> model_name = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  // Validated and kept, without effect: the chat model holds whatever client it has.
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class LangChainLMInvoker : public BaseLMInvoker {
 public:
  using Options = LangChainLMInvokerOptions;

  // ValueError "Either `model` or `model_class_path` with `model_name` must be provided.";
  // ValueError "The `response_schema` parameter is not compatible with `tools`."; the
  // loading's errors (qorv_inference/utils/langchain.hpp) pass through.
  explicit LangChainLMInvoker(Options options);
  ~LangChainLMInvoker() override;

  std::string class_name() const override { return "LangChainLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // Never bound; set once.
  std::shared_ptr<utils::langchain::BaseChatModel> _plain_model;
  // What every call invokes: the plain model, bound to the tools, or wrapped for the schema.
  std::shared_ptr<utils::langchain::ChatRunnable> model;

  // ---- configuration ----
  void _build_config() override;
  utils::langchain::LangChainTool _format_tool(const qorv_core::Tool& tool) const;

  // ---- model call ----
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                            const qorv_core::Json& config,
                                                            OutputTransformerChain* streamer,
                                                            bool stream) override;
  // One text block at most: opened by the first chunk with text, closed after the stream.
  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_streaming(
      std::shared_ptr<utils::langchain::ChatRunnable> runnable,
      std::vector<utils::langchain::BaseMessage> messages, const qorv_core::Json& config,
      OutputTransformerChain& streamer);
  qorv_inference::schema::LMOutput _process_output(
      const utils::langchain::RunnableOutput& ai_message) const;
  // ValueError naming the field for a call without "id", "name" or "args"; the JSON reader's
  // error for argument text that is not JSON.
  static std::vector<qorv_inference::schema::ToolCall> _extract_tool_calls(
      const utils::langchain::AIMessage& ai_message);
  void _process_analytics(const utils::langchain::AIMessage& ai_message,
                          qorv_inference::schema::LMOutput& output) const;

  // ---- message formatting ----
  qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override;
  qorv_core::Json _parse_attachment(
      const qorv_inference::schema::AttachmentPtr& content) const override;
  qorv_core::Json _parse_tool_call(const qorv_inference::schema::ToolCall& content) const override;
  qorv_core::Json _parse_tool_result(
      const qorv_inference::schema::ToolResult& content) const override;
  qorv_core::Json _parse_text(const std::string& content,
                              const qorv_core::Json& kwargs) const override;

 private:
  using Prepared = std::pair<std::shared_ptr<utils::langchain::BaseChatModel>,
                             qorv_inference::schema::ModelId>;
  // The model comes first: the base needs the id it gives.
  LangChainLMInvoker(Options& options, Prepared prepared);
  static Prepared prepare(Options& options);
};

}  // namespace qorv_inference::lm_invoker
