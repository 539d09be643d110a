// The environment variables credentials are read from: one table, which the key lookup
// (`find_api_key` and its callers) and the catalog's guard that keeps credentials out of
// model ids both read.
//
//   #include "qorv_clients/client_options.hpp"
//   constexpr qorv_clients::KeyVariable variable = "COHERE_API_KEY";  // a row below
//   std::optional<qorv_core::Secret> key = qorv_clients::find_api_key(std::nullopt, variable);
//
// A `KeyVariable` is made only at compile time and only from a name in the table, so a
// provider that reads a new variable does not build until its row is here, and the guard
// then refuses it with no second list to keep.
#pragma once

#include <string_view>

namespace qorv_clients {

inline constexpr std::string_view KEY_VARIABLES[] = {
    // Language models
    "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "XAI_API_KEY",
    "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "SEA_LION_API_KEY", "SNOWFLAKE_PAT",
    "DATASAUR_API_KEY", "PORTKEY_API_KEY", "LITELLM_API_KEY",
    // The Chat Completions providers' table
    "ALIBABA_API_KEY", "DEEPINFRA_API_KEY", "GROQ_API_KEY", "MOONSHOT_API_KEY", "NOVITA_API_KEY",
    "TOGETHER_API_KEY", "ZAI_API_KEY",
    // AWS
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK",
    // Embeddings and decisions
    "JINA_API_KEY", "HF_TOKEN", "VOYAGE_API_KEY", "COHERE_API_KEY", "TWELVELABS_API_KEY",
    "PERPLEXITY_API_KEY", "TYPESAFE_API_KEY",
    // Realtime sessions
    "LIVEKIT_API_KEY", "LIVEKIT_API_SECRET"};

// The name of a row of KEY_VARIABLES, or none (default: a provider that reads no variable).
class KeyVariable {
 public:
  constexpr KeyVariable() = default;
  // A name outside the table does not compile ("not a row of KEY_VARIABLES").
  consteval KeyVariable(const char* name) : KeyVariable(std::string_view(name)) {}
  consteval KeyVariable(std::string_view name) : name_(name) {
    if (!listed(name)) throw "not a row of qorv_clients::KEY_VARIABLES";
  }

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr bool empty() const noexcept { return name_.empty(); }
  constexpr operator std::string_view() const noexcept { return name_; }
  friend constexpr bool operator==(KeyVariable, KeyVariable) = default;

 private:
  static constexpr bool listed(std::string_view name) {
    for (std::string_view row : KEY_VARIABLES) {
      if (row == name) return true;
    }
    return false;
  }

  std::string_view name_{};
};

}  // namespace qorv_clients
