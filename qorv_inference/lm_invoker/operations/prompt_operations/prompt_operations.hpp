// PromptOperations: `invoker.prompt`, one PromptBuilder attached to an invoker, so that the
// invoker can be invoked from template values alone.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   qorv_inference::lm_invoker::OpenAILMInvoker& invoker = openai_invoker;
//   invoker.prompt().build({.user_template = "Summarise: {text}"});
//   qorv_core::Json values{{"text", "A long article."}};
//   qorv_inference::schema::LMOutput out = co_await invoker.prompt().invoke(std::move(values));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"

namespace qorv_inference::lm_invoker::operations::prompt_operations {

using prompt_builder::PromptBuilder;

struct PromptBuildOptions {
  std::shared_ptr<PromptBuilder> prompt_builder{};
  std::string system_template{};
  std::string user_template{};
  // key_defaults, history_formatter, use_jinja, jinja_env of a builder to create.
  std::optional<qorv_core::Kwargs> prompt_builder_kwargs{};
};

struct PromptInvokeOptions {
  std::vector<qorv_inference::schema::Message> history{};
  std::vector<qorv_inference::schema::MessageContent> extra_contents{};
  qorv_core::Json hyperparameters = qorv_core::null_json();
  std::shared_ptr<const qorv_core::EventEmitter> event_emitter{};
  std::int64_t max_calls = 1;
  qorv_core::Json trace_attributes = qorv_core::null_json();
  qorv_core::Json trace_config = qorv_core::null_json();
};

class PromptOperations : public SupportedMethodsMixin {
 public:
  explicit PromptOperations(OperationsInvoker& invoker) : _invoker(invoker) {}

  // Stores the given builder, or a new one from the templates; returns the invoker.
  // ValueError when both or neither are given; the builder's errors unchanged.
  OperationsInvoker& build(PromptBuildOptions options);
  OperationsInvoker& build(std::shared_ptr<PromptBuilder> prompt_builder);
  OperationsInvoker& clear();
  // Formats the stored builder with `prompt_kwargs` and invokes the invoker with the rest.
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(qorv_core::Json prompt_kwargs,
                                                           PromptInvokeOptions options);
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke() {
    return invoke(qorv_core::empty_json_object(), PromptInvokeOptions{});
  }
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(qorv_core::Json prompt_kwargs) {
    return invoke(std::move(prompt_kwargs), PromptInvokeOptions{});
  }

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "PromptOperations"; }

  std::shared_ptr<PromptBuilder> prompt_builder;

 private:
  OperationsInvoker& _invoker;
};

}  // namespace qorv_inference::lm_invoker::operations::prompt_operations
