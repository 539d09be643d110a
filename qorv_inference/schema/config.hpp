// Configuration records that invokers accept: thinking, text truncation, automatic upload,
// prompt-builder selection.
//
//   auto thinking = ThinkingConfig::from_json(Json{{"effort", "high"}});
//   PromptSelectionConfig prompts{.default_prompt_name = PromptBuilderName("concise")};
//   TruncationConfig truncation{.max_length = 512, .truncate_side = TruncateSide::LEFT};
//   truncation.validate();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/ordered_map.hpp>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;

// Whether and how a language model reasons before answering. Unknown fields are refused.
struct ThinkingConfig {
  bool enabled = true;
  // A portable effort; each provider invoker checks its value. Never empty when given.
  std::optional<std::string> effort{};
  // Further provider keyword arguments; always a mapping.
  Json kwargs = Json::object();

  void validate() const;
  static ThinkingConfig from_json(const Json& j);
};

// How long an embedded text may be (in characters) and which end is cut. Unknown fields
// are ignored.
struct TruncationConfig {
  std::int64_t max_length = 0;  // required: at least 1
  // None means RIGHT where the truncation is applied.
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;

  void validate() const;
  static TruncationConfig from_json(const Json& j);
};

// Whether large attachments are uploaded automatically, and how many uploads run at once.
// Unknown fields are ignored.
struct AutoUploadConfig {
  bool enabled = true;
  std::int64_t max_concurrency = 8;  // at least 1

  void validate() const;
  static AutoUploadConfig from_json(const Json& j);
};

// The name of a prompt builder: stripped of surrounding whitespace, then at least 1 character.
class PromptBuilderName {
 public:
  PromptBuilderName(std::string_view name);  // NOLINT: converts like the text it is
  PromptBuilderName(const char* name) : PromptBuilderName(std::string_view(name)) {}
  const std::string& str() const { return name_; }
  operator std::string_view() const { return name_; }
  bool operator==(const PromptBuilderName&) const = default;

 private:
  std::string name_;
};

// Named prompt builders by exact model id, by provider, or by default, in that precedence
// (applied by the invoker catalog). Unknown fields are ignored.
struct PromptSelectionConfig {
  // Keys are model-id texts, used unchanged; insertion order is kept.
  nlohmann::ordered_map<std::string, PromptBuilderName> model_id_prompt_names{};
  nlohmann::ordered_map<ModelProvider, PromptBuilderName> provider_prompt_names{};
  std::optional<PromptBuilderName> default_prompt_name{};

  static PromptSelectionConfig from_json(const Json& j);
};

void to_json(Json& j, const ThinkingConfig& v);
void from_json(const Json& j, ThinkingConfig& v);
void to_json(Json& j, const TruncationConfig& v);
void from_json(const Json& j, TruncationConfig& v);
void to_json(Json& j, const AutoUploadConfig& v);
void from_json(const Json& j, AutoUploadConfig& v);
void to_json(Json& j, const PromptBuilderName& v);
void to_json(Json& j, const PromptSelectionConfig& v);
void from_json(const Json& j, PromptSelectionConfig& v);

}  // namespace qorv_inference::schema
