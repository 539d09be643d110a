/*
 * Adapts the OpenAI strategy to OpenRouter by overlaying extra status and detail rows on the
 * inherited tables and by reading the JSON error body before the OpenAI `code`. The body readers
 * are free functions, since another strategy uses them as well. They return nothing for a body
 * that is not an object, and callers then move on to their next source.
 */
#include "qorv_inference/exceptions/extractor_strategy/openrouter_strategy.hpp"

#include "qorv_core/json_access.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

using qorv_core::Json;
using qorv_core::json_member;

const StatusErrorTable& OPENROUTER_STATUS_CODE_MAPPING() {
  static const StatusErrorTable table = {
      {402, error_class<ProviderBillingError>()},
      {408, error_class<APITimeoutError>()},
  };
  return table;
}

const TextErrorTable& OPENROUTER_RESPONSE_DETAIL_MAPPING() {
  static const TextErrorTable table = {
      {std::string(OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE),
       error_class<ProviderRateLimitError>()},
  };
  return table;
}

// Includes the two names that extract_openrouter_error_type makes up for moderation and guardrail
// blocks, so a new made-up name there needs a row here.
const TextErrorTable& OPENROUTER_ERROR_TYPE_MAPPING() {
  static const TextErrorTable table = {
      {"max_tokens_exceeded", error_class<ContextOverflowError>()},
      {"context_length_exceeded", error_class<ContextOverflowError>()},
      {"token_limit_exceeded", error_class<ContextOverflowError>()},
      {"string_too_long", error_class<ContextOverflowError>()},
      {"image_too_large", error_class<ContextOverflowError>()},
      {"image_not_found", error_class<ProviderInvalidArgsError>()},
      {"content_policy_violation", error_class<ProviderInvalidArgsError>()},
      {"refusal", error_class<ProviderInvalidArgsError>()},
      {std::string(OPENROUTER_MODERATION_ERROR_TYPE), error_class<ProviderInvalidArgsError>()},
      {std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE), error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

std::optional<std::string> extract_openrouter_limit_source(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json& error = json_member(body, "error");
  // When "error" is missing or is plain text, the body itself is the payload, so {"error": "busy",
  // "metadata": {"limit_source": "a"}} gives "a".
  const Json& payload = error.is_object() ? error : body;
  const Json& source = json_member(json_member(payload, "metadata"), "limit_source");
  if (!source.is_string()) return std::nullopt;
  return source.get<std::string>();
}

std::optional<std::string> extract_openrouter_error_type(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json& detail = json_member(body, "detail");
  const Json& error = json_member(body, "error");
  // The first string found wins, searching "detail", then "error", then the body, and in each one
  // its metadata before its own member. With {"error": {"error_type": "refusal", "metadata":
  // {"error_type": "image_too_large"}}} the result is "image_too_large".
  for (const Json* container : {&detail, &error, &body}) {
    if (!container->is_object()) continue;
    const Json& metadata = json_member(*container, "metadata");
    for (const Json* source : {&metadata, container}) {
      const Json& type = json_member(*source, "error_type");
      if (type.is_string()) return type.get<std::string>();
    }
  }
  // With no explicit type, the block is inferred from the metadata of "error" or of the body;
  // "detail" is not consulted here. `reasons` is tested first, so a body with both members filled
  // counts as moderation.
  const Json& payload = error.is_object() ? error : body;
  const Json& metadata = json_member(payload, "metadata");
  if (!metadata.is_object()) return std::nullopt;
  if (json_truthy(json_member(metadata, "reasons"))) {
    return std::string(OPENROUTER_MODERATION_ERROR_TYPE);
  }
  if (json_truthy(json_member(metadata, "patterns"))) {
    return std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE);
  }
  return std::nullopt;
}

const TextErrorTable& OpenRouterOpenAIExtractionStrategy::response_detail_mapping() const {
  static const TextErrorTable table =
      overlay(OPENAI_RESPONSE_DETAIL_MAPPING(), OPENROUTER_RESPONSE_DETAIL_MAPPING());
  return table;
}

const StatusErrorTable& OpenRouterOpenAIExtractionStrategy::status_code_mapping() const {
  // The parent's method must be called by its qualified name. An unqualified call would dispatch
  // back to this override and re-enter it while the static table is still being initialised.
  static const StatusErrorTable table =
      overlay(OpenAIExtractionStrategy::status_code_mapping(), OPENROUTER_STATUS_CODE_MAPPING());
  return table;
}

std::optional<Json> OpenRouterOpenAIExtractionStrategy::_extract_response_detail(
    const RawError& error) const {
  if (error.body) {
    const auto source = extract_openrouter_limit_source(*error.body);
    // A non-empty limit source takes precedence over the OpenAI `code`, even when it has no row in
    // the table. An empty one falls through to the parent's extraction.
    if (source && !source->empty()) return Json(*source);
  }
  return OpenAIExtractionStrategy::_extract_response_detail(error);
}

}  // namespace qorv_inference::exceptions::extractor_strategy
