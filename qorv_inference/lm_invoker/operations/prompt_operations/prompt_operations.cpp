/*
 * Attaches a prompt builder to an invoker and turns template values into an ordinary model call.
 * build() stores a builder, clear() drops it, and invoke() formats messages with the stored one
 * and hands them to the invoker, so build() must come first. The builder is shared state: the
 * latest build() decides what the following invoke() calls use. The invoker's prompt() accessor,
 * also defined here, creates the namespace object on first use.
 */
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

#include <memory>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"

namespace qorv_inference::lm_invoker::operations::prompt_operations {

OperationsInvoker& PromptOperations::build(PromptBuildOptions options) {
  // prompt_builder_kwargs alone count as template input, even when empty, so they pass the second
  // check and conflict with a ready builder in the first.
  const bool templates = !options.system_template.empty() || !options.user_template.empty() ||
                         options.prompt_builder_kwargs.has_value();
  if (options.prompt_builder && templates) {
    throw qorv_core::ValueError("Provide either prompt_builder or prompt templates, not both.");
  }
  if (!options.prompt_builder && !templates) {
    throw qorv_core::ValueError(
        "Prompt builder input is required. Provide prompt_builder or at least one template.");
  }
  if (options.prompt_builder) {
    prompt_builder = std::move(options.prompt_builder);
  } else {
    // The member is assigned only after from_kwargs returns; if that throws, the earlier builder
    // stays in place.
    prompt_builder = PromptBuilder::from_kwargs(
        std::move(options.system_template), std::move(options.user_template),
        options.prompt_builder_kwargs.value_or(qorv_core::Kwargs{}));
  }
  return _invoker;
}

OperationsInvoker& PromptOperations::build(std::shared_ptr<PromptBuilder> builder) {
  PromptBuildOptions options;
  options.prompt_builder = std::move(builder);
  // A null builder leaves the options empty, so the shared checks raise the "input is required"
  // ValueError.
  return build(std::move(options));
}

OperationsInvoker& PromptOperations::clear() {
  prompt_builder.reset();
  return _invoker;
}

qorv_core::Task<qorv_inference::schema::LMOutput> PromptOperations::invoke(
    qorv_core::Json prompt_kwargs, PromptInvokeOptions options) {
  if (!prompt_builder) {
    throw qorv_core::ValueError(
        "Prompt builder is not set. Call lm_invoker.prompt.build(...) before "
        "lm_invoker.prompt.invoke(...).");
  }
  // Formatted before the only wait: a later build or clear does not change this call.
  std::vector<qorv_inference::schema::Message> messages =
      prompt_builder->format(prompt_kwargs, options.history, options.extra_contents);
  // A null member means the argument was not given.
  auto given = [](qorv_core::Json& value) -> std::optional<qorv_core::Json> {
    // The value is moved out, as `options` is this call's own by-value parameter and the member is
    // not read again.
    if (value.is_null()) return std::nullopt;
    return std::move(value);
  };
  InvokeOptions invoke_options;
  invoke_options.hyperparameters = given(options.hyperparameters);
  invoke_options.event_emitter = std::move(options.event_emitter);
  invoke_options.max_calls = options.max_calls;
  invoke_options.trace_attributes = given(options.trace_attributes);
  invoke_options.trace_config = given(options.trace_config);
  qorv_inference::schema::LMInput input = std::move(messages);
  co_return co_await _invoker.invoke(std::move(input), std::move(invoke_options));
}

const MethodSet& PromptOperations::_supported_methods() const {
  static const MethodSet methods = {"build", "clear", "invoke"};
  return methods;
}

}  // namespace qorv_inference::lm_invoker::operations::prompt_operations

namespace qorv_inference::lm_invoker {

// Here, not in the invoker's unit: only a program that asks for prompts links the builders.
operations::prompt_operations::PromptOperations& BaseLMInvoker::prompt() {
  std::shared_ptr<operations::prompt_operations::PromptOperations>& slot = _prompt_slot();
  // The object is kept in the slot, so a builder stored through one prompt() call is there for the
  // next.
  if (!slot) slot = std::make_shared<operations::prompt_operations::PromptOperations>(*this);
  return *slot;
}

}  // namespace qorv_inference::lm_invoker
