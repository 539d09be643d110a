// The settings every language-model invoker's options share, declared once: the base
// invoker's options are made of them, and each provider's options list the groups its
// constructor takes among its own fields, so each stays one flat aggregate.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   struct MyLMInvokerOptions {
//     std::string model_name{};
//     std::optional<qorv_core::Secret> api_key = std::nullopt;
//     QORV_LM_INVOKER_CALL_OPTIONS
//     QORV_LM_INVOKER_THINKING_OPTION
//     QORV_LM_INVOKER_TRANSFORMER_OPTIONS
//     QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
//   };
//   lm_invoker::BaseLMInvokerOptions base = lm_invoker::base_lm_invoker_options(model_id, options);
//
// A provider's options do not derive from a base struct: designated initializers cannot name
// a base's fields, and GCC warns about the unnamed base in every designated initializer.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/input_transformer/input_transformer_config.hpp"
#include "qorv_inference/invoker_core/invoker_options.hpp"
#include "qorv_inference/invoker_core/option_holder.hpp"
#include "qorv_inference/output_transformer/output_transformer_config.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker {

// The forms a setting is accepted in: the record itself or a mapping validated into it.
using invoker_core::ClientConfigArg;
using invoker_core::ContentPolicyArg;
using invoker_core::RetryConfigArg;
using ThinkingArg = std::variant<bool, qorv_inference::schema::ThinkingConfig, qorv_core::Json>;

// The members that hold the settings (see option_holder.hpp).
using ToolsOption =
    invoker_core::OptionHolder<std::optional<std::vector<qorv_inference::schema::LMTool>>>;
using ResponseSchemaOption =
    invoker_core::OptionHolder<std::optional<qorv_inference::schema::ResponseSchema>>;
using ThinkingOption = invoker_core::OptionHolder<ThinkingArg>;
using InputTransformersOption = invoker_core::OptionHolder<
    std::optional<std::vector<qorv_inference::input_transformer::InputTransformer>>>;
using OutputTransformersOption = invoker_core::OptionHolder<
    std::optional<std::vector<qorv_inference::output_transformer::OutputTransformer>>>;
using InputTransformerOption =
    invoker_core::OptionHolder<std::optional<qorv_inference::input_transformer::InputTransformer>>;
using OutputTransformerOption = invoker_core::OptionHolder<
    std::optional<qorv_inference::output_transformer::OutputTransformer>>;

}  // namespace qorv_inference::lm_invoker

// Hyperparameters (none: the class's default configuration, kept as given: an empty mapping
// suppresses the class default), tools, response schema, the deprecated `output_analytics`
// (any value logs a warning; none is stored) and retries (none: no retry and a time-out of
// INVOKER_DEFAULT_TIMEOUT seconds).
#define QORV_LM_INVOKER_CALL_OPTIONS                                    \
  QORV_INVOKER_DEFAULT_HYPERPARAMETERS_OPTION                           \
  ::qorv_inference::lm_invoker::ToolsOption tools{};                    \
  ::qorv_inference::lm_invoker::ResponseSchemaOption response_schema{}; \
  std::optional<bool> output_analytics = std::nullopt;                  \
  QORV_INVOKER_RETRY_CONFIG_OPTION

#define QORV_LM_INVOKER_THINKING_OPTION ::qorv_inference::lm_invoker::ThinkingOption thinking{};

#define QORV_LM_INVOKER_TRANSFORMER_OPTIONS                                   \
  ::qorv_inference::lm_invoker::InputTransformersOption input_transformers{}; \
  ::qorv_inference::lm_invoker::OutputTransformersOption output_transformers{};

// Deprecated single transformers, appended to the lists with a warning.
#define QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS                      \
  ::qorv_inference::lm_invoker::InputTransformerOption input_transformer{}; \
  ::qorv_inference::lm_invoker::OutputTransformerOption output_transformer{};

#define QORV_LM_INVOKER_CLIENT_CONFIG_OPTION QORV_INVOKER_CLIENT_CONFIG_OPTION

#define QORV_LM_INVOKER_CONTENT_POLICY_OPTION QORV_INVOKER_CONTENT_POLICY_OPTION

namespace qorv_inference::lm_invoker {

// The constructor parameters of every language-model invoker.
struct BaseLMInvokerOptions {
  qorv_inference::schema::ModelId model_id{};
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

// The base invoker's options taken out of a provider's options.
template <typename ProviderOptions>
BaseLMInvokerOptions base_lm_invoker_options(qorv_inference::schema::ModelId model_id,
                                             ProviderOptions& o) {
  return invoker_core::base_options<BaseLMInvokerOptions>(std::move(model_id), o);
}

}  // namespace qorv_inference::lm_invoker
