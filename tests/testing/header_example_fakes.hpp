// What the header examples only assume (`make_invoker()`, `id`, `invoker`), as values that
// answer: scripts/check_header_examples.py runs the call forms of the component, processor
// and invoker examples with these in place of its placeholders, so an example that crashes
// fails the check. Header-only; each name is one the examples write.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/component/em_component.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "qorv_inference/schema/model_id.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"

namespace qorv_example_fakes {

// A scripted invoker that answers every call of an example with one text.
inline std::shared_ptr<qorv_testing::ScriptedLMInvoker> make_invoker() {
  auto invoker = qorv_testing::ScriptedLMInvoker::make(
      {.model_id = qorv_inference::schema::ModelId::from_string("openai/gpt-5-nano")});
  for (int i = 0; i < 8; ++i) invoker->script({.output = qorv_testing::text_output("Oslo")});
  return invoker;
}

// The values are made on first use, inside the example's coroutine.
inline const qorv_inference::schema::ModelId& id() {
  static const auto value = qorv_inference::schema::ModelId::from_string("openai/gpt-5-nano");
  return value;
}

inline std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker> invoker() {
  return make_invoker();
}

// The examples that name a concrete invoker take it as the interface it implements.
inline qorv_testing::ScriptedLMInvoker& openai_invoker() {
  static const std::shared_ptr<qorv_testing::ScriptedLMInvoker> value = make_invoker();
  return *value;
}

inline std::shared_ptr<qorv_inference::prompt_builder::PromptBuilder> builder() {
  return std::make_shared<qorv_inference::prompt_builder::PromptBuilder>(
      qorv_inference::prompt_builder::PromptBuilderOptions{.user_template = "{text}"});
}

inline std::string article() {
  return "A short article.";
}

// One vector per content, for the embedding examples' own invokers.
inline std::vector<std::vector<double>> vectors_for(std::size_t count) {
  return std::vector<std::vector<double>>(count, std::vector<double>{1.0, 0.0});
}

// An embedding invoker that answers one vector per content.
class EMInvoker final : public qorv_inference::em_invoker::BaseEMInvoker {
 public:
  explicit EMInvoker(qorv_inference::em_invoker::BaseEMInvokerOptions options)
      : BaseEMInvoker(std::move(options)) {
    finish_construction();
  }
  std::string class_name() const override { return "ExampleEMInvoker"; }
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const qorv_inference::em_invoker::EMRequestContent& content,
      const qorv_core::Json&) override {
    const auto* items = std::get_if<qorv_core::Json>(&content);
    co_return vectors_for(items ? items->size() : std::get<0>(content).size());
  }
};

// What `EMComponent::from_config` gives, over the invoker above (the options are not read).
inline std::shared_ptr<qorv_inference::component::EMComponent> em_component(
    qorv_inference::component::InvokerFromConfigOptions) {
  return std::make_shared<qorv_inference::component::EMComponent>(std::make_shared<EMInvoker>(
      qorv_inference::em_invoker::BaseEMInvokerOptions{.model_id = id()}));
}

}  // namespace qorv_example_fakes
