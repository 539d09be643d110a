// The thinking configuration of a Google invoker: the `thinking` option as given (a flag, a
// record or a mapping, or none) completed for the model, which must think when its name
// contains "-pro".
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   std::optional<lm_invoker::ThinkingArg> given = true;
//   qorv_inference::schema::ThinkingConfig thinking =
//       lm_invoker::google::build_thinking_config("gemini-2.5-flash", given);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv_inference/lm_invoker/lm_invoker_options.hpp"
#include "qorv_inference/schema/config.hpp"

namespace qorv_inference::lm_invoker {

// A model whose name contains it must think.
inline constexpr std::string_view REQUIRE_THINKING_MODEL_SUBSTRING = "-pro";

namespace google {

// None: thinking on exactly for the models that require it. TypeError for a JSON value that
// is neither a mapping nor a flag; ValueError when a model that requires thinking gets it
// disabled.
::qorv_inference::schema::ThinkingConfig build_thinking_config(
    const std::string& model, const std::optional<ThinkingArg>& given);

}  // namespace google

}  // namespace qorv_inference::lm_invoker
