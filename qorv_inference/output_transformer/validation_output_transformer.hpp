// ValidationOutputTransformer: fails a model call whose finished output lacks required item
// types; changes nothing otherwise.
//
//   namespace output_transformer = qorv_inference::output_transformer;
//   output_transformer::ValidationOutputTransformer check({"text", "structured"});            // mode "all"
//   output_transformer::ValidationOutputTransformer any({"text", "tool_call"}, "any");
//   check.transform(output);   // MissingOutputItemError when "structured" is missing
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/output_transformer/identity_output_transformer.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::output_transformer {

// A ValidationOutputMode member or its value text ("all", "any").
struct ValidationModeArg {
  std::string text;
  ValidationModeArg(schema::ValidationOutputMode m) : text(to_string(m)) {}
  ValidationModeArg(const char* t) : text(t) {}
  ValidationModeArg(std::string t) : text(std::move(t)) {}
};

class ValidationOutputTransformer : public IdentityOutputTransformer {
 public:
  // ValueError "output_types must be a non-empty set of strings." for an empty set; the
  // enumeration's error for a mode that is not "all" or "any".
  explicit ValidationOutputTransformer(std::set<std::string> output_types,
                                       ValidationModeArg mode = schema::ValidationOutputMode::ALL);

  // The set named by configuration data: a list of texts (data has no sets). Anything else,
  // an empty list, or a list holding a non-text, is refused with the constructor's message.
  static std::set<std::string> output_types_from_json(const qorv_core::Json& value);

  const std::set<std::string> output_types;
  const schema::ValidationOutputMode mode;

  // The same record when the check passes; MissingOutputItemError otherwise.
  LMOutput& transform(LMOutput& output) override;
};

inline constexpr std::string_view OUTPUT_TYPES_MESSAGE =
    "output_types must be a non-empty set of strings.";

}  // namespace qorv_inference::output_transformer
