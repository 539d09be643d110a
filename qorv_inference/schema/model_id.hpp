// Model providers and the model-id text form ("provider/rest").
//
//   auto id = qorv_inference::schema::ModelId::from_string("openai/gpt-5-nano");
//   id.to_string();       // "openai/gpt-5-nano"
//   id.to_log_string();   // provider and name only, never the base URL
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::schema {

QORV_STRING_ENUM(ModelProvider, ALIBABA, "alibaba", ANTHROPIC, "anthropic", AZURE_OPENAI,
                 "azure-openai", BEDROCK, "bedrock", COHERE, "cohere", DATASAUR, "datasaur",
                 DEEPINFRA, "deepinfra", DEEPSEEK, "deepseek", GOOGLE, "google", GROQ, "groq",
                 HUGGINGFACE, "huggingface", JINA, "jina", LANGCHAIN, "langchain", LITELLM,
                 "litellm", MOONSHOTAI, "moonshotai", NOVITAAI, "novitaai", OPENAI, "openai",
                 PORTKEY, "portkey", OPENAI_CHAT_COMPLETIONS, "openai-chat-completions", OPENROUTER,
                 "openrouter", PERPLEXITY, "perplexity", SEA_LION, "sea-lion", SNOWFLAKE,
                 "snowflake", TOGETHERAI, "togetherai", TWELVELABS, "twelvelabs", TYPESAFE,
                 "typesafe", VLLM, "vllm", VOYAGE, "voyage", XAI, "xai", ZAI, "zai");

inline constexpr std::string_view PROVIDER_SEPARATOR = "/";
inline constexpr std::string_view PATH_SEPARATOR = ":";
inline constexpr std::string_view URL_NAME_REGEX_PATTERN =
    R"(^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$)";

// Providers whose path may be left out.
inline constexpr ModelProvider PROVIDERS_OPTIONAL_PATH[] = {
    ModelProvider::COHERE,    ModelProvider::JINA,
    ModelProvider::OPENAI,    ModelProvider::OPENAI_CHAT_COMPLETIONS,
    ModelProvider::SNOWFLAKE, ModelProvider::VLLM};
// Providers whose rest may carry a path.
inline constexpr ModelProvider PROVIDERS_SUPPORT_PATH[] = {ModelProvider::AZURE_OPENAI,
                                                           ModelProvider::LANGCHAIN,
                                                           ModelProvider::SNOWFLAKE,
                                                           ModelProvider::COHERE,
                                                           ModelProvider::JINA,
                                                           ModelProvider::OPENAI,
                                                           ModelProvider::OPENAI_CHAT_COMPLETIONS,
                                                           ModelProvider::VLLM};

bool provider_optional_path(ModelProvider provider);
bool provider_supports_path(ModelProvider provider);

// Allowed model names per provider value, in the caller's order (keys are provider texts).
using ModelValidationMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct ModelId {
  ModelProvider provider{};
  std::optional<std::string> name{};
  std::optional<std::string> path{};

  static ModelId from_string(std::string_view model_id,
                             const std::optional<ModelValidationMap>& validation_map = {});
  std::string to_string() const;
  // Provider and name only: base URLs and deployment paths stay out of logs.
  std::string to_log_string() const;

  // (path, name) of a rest that may start with a path.
  static std::pair<std::optional<std::string>, std::string> _parse_path(std::string_view model_name,
                                                                        bool optional_path,
                                                                        bool validate_url);

  bool operator==(const ModelId&) const = default;
};

void to_json(qorv_core::Json& j, const ModelId& v);
void from_json(const qorv_core::Json& j, ModelId& v);

}  // namespace qorv_inference::schema
