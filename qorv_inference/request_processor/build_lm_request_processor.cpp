/*
 * Assembles a ready processor from templates and a model id by building its two parts and moving
 * them into a new LMRequestProcessor.
 */
#include "qorv_inference/request_processor/build_lm_request_processor.hpp"

#include <utility>

#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace qorv_inference::request_processor {

std::shared_ptr<LMRequestProcessor> build_lm_request_processor(
    const utils::ModelIdArg& model_id, const qorv_core::Value& credentials,
    const std::optional<qorv_core::Kwargs>& config, std::string system_template,
    std::string user_template, const std::optional<qorv_core::Kwargs>& prompt_builder_kwargs) {
  // Absent kwargs become an empty set, so from_kwargs gets one type in both cases; both templates
  // are moved and cannot be read afterwards.
  auto builder = prompt_builder::PromptBuilder::from_kwargs(
      std::move(system_template), std::move(user_template),
      prompt_builder_kwargs.value_or(qorv_core::Kwargs{}));
  auto invoker = lm_invoker::build_lm_invoker(model_id, credentials, config);
  return std::make_shared<LMRequestProcessor>(std::move(builder), std::move(invoker));
}

}  // namespace qorv_inference::request_processor
