// Defines a convenience function to build a language model request processor.
//
//   // The key comes from OPENAI_API_KEY when no credentials are given.
//   namespace rp = qorv_inference::request_processor;
//   std::shared_ptr<rp::LMRequestProcessor> processor = rp::build_lm_request_processor(
//       "openai/gpt-4.1-mini", qorv_core::Value(), std::nullopt, "You are terse.", "{query}");
//   qorv_core::Json values{{"query", "Why is the sky blue?"}};
//   qorv_inference::schema::LMOutput out = co_await processor->process(std::move(values));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::request_processor {

// The prompt builder first (so a template error ends the call before any model id is
// parsed), then the invoker through build_lm_invoker with `model_id`, `credentials` and
// `config`. `prompt_builder_kwargs`: key_defaults, history_formatter, use_jinja, jinja_env.
// ValueError "At least one of `system_template` or `user_template` must be provided." when
// both templates are empty; every error of build_lm_invoker unchanged.
std::shared_ptr<LMRequestProcessor> build_lm_request_processor(
    const utils::ModelIdArg& model_id, const qorv_core::Value& credentials = {},
    const std::optional<qorv_core::Kwargs>& config = std::nullopt, std::string system_template = "",
    std::string user_template = "",
    const std::optional<qorv_core::Kwargs>& prompt_builder_kwargs = std::nullopt);

}  // namespace qorv_inference::request_processor
