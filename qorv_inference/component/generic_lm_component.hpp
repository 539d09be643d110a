// GenericLMComponent: a general-purpose LM component that answers a query through its
// invoker and, when that fails, its fallback invokers.
//
//   namespace qc = qorv_inference::component;
//   qc::LMFromConfigOptions options{.model_id = std::string("openai/gpt-5.4-nano")};
//   std::shared_ptr<qc::GenericLMComponent> component =
//       qc::GenericLMComponent::from_config(options);
//   qorv_inference::schema::LMOutput out =
//       co_await component->invoke("What is the capital of France?");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/component/lm_component.hpp"

namespace qorv_inference::component {

// Its one slot asks for the prompt variable "query"; an invoker without a prompt builder is
// given the user template "{query}". `run` reaches `invoke`: "query" is required, the
// invocation settings are read by name (history and extra_contents as typed lists of
// messages and contents, event_emitter as an EventEmitter) and every other keyword is a
// prompt variable.
class GenericLMComponent : public LMComponent {
 public:
  static const LMComponentAttributes& class_attributes();

  explicit GenericLMComponent(LMInvokerArg lm_invoker);
  explicit GenericLMComponent(LMInvokerArg lm_invoker, std::optional<LMFallbackArg> fallback_lms);

  // The base's factories, called on this class, make this class unless told otherwise.
  template <typename C = GenericLMComponent, typename... Further>
  static std::shared_ptr<C> from_config(LMFromConfigOptions options, Further&&... further) {
    return LMComponent::from_config<C>(std::move(options), std::forward<Further>(further)...);
  }
  template <typename C = GenericLMComponent, typename... Further>
  static std::shared_ptr<C> from_lm_components(
      std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, LMInvokerPtr lm_invoker,
      std::optional<std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>>
          fallback_lmrp = std::nullopt,
      Further&&... further) {
    return LMComponent::from_lm_components<C>(std::move(prompt_builder), std::move(lm_invoker),
                                              std::move(fallback_lmrp),
                                              std::forward<Further>(further)...);
  }
  template <typename C = GenericLMComponent, typename... Further>
  static std::shared_ptr<C> from_lm_request_processor(
      const request_processor::LMRequestProcessor& lm_request_processor,
      std::optional<std::vector<std::shared_ptr<request_processor::LMRequestProcessor>>>
          fallback_lmrp = std::nullopt,
      Further&&... further) {
    return LMComponent::from_lm_request_processor<C>(lm_request_processor, std::move(fallback_lmrp),
                                                     std::forward<Further>(further)...);
  }

  // `prompt_kwargs`: further prompt variables ("query" among them is replaced by `query`).
  qorv_core::Task<schema::LMOutput> invoke(std::string query, LMInvokeOptions options,
                                           qorv_core::Json prompt_kwargs);
  // Out of line: inline, each built the options record in every including unit.
  qorv_core::Task<schema::LMOutput> invoke(std::string query);
  qorv_core::Task<schema::LMOutput> invoke(std::string query, LMInvokeOptions options);

 protected:
  GenericLMComponent(const LMComponentAttributes& attributes, LMInvokerArg lm_invoker,
                     std::optional<LMFallbackArg> fallback_lms, bool finish = true);

 private:
  void mark_main();
};

}  // namespace qorv_inference::component
