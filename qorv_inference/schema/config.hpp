// Configuration records that invokers accept: thinking, text truncation, automatic upload.
//
//   auto thinking = ThinkingConfig::from_json(Json{{"effort", "high"}});
//   TruncationConfig truncation{.max_length = 512, .truncate_side = TruncateSide::LEFT};
//   truncation.validate();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/enums.hpp"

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

void to_json(Json& j, const ThinkingConfig& v);
void from_json(const Json& j, ThinkingConfig& v);
void to_json(Json& j, const TruncationConfig& v);
void from_json(const Json& j, TruncationConfig& v);
void to_json(Json& j, const AutoUploadConfig& v);
void from_json(const Json& j, AutoUploadConfig& v);

}  // namespace qorv_inference::schema
