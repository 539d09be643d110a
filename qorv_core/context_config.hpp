// ContextConfig: how a mapping of field values becomes a short context text for a model.
//
//   qorv_core::ContextConfig config{.template_ = "File {filename}: {metadata_json}"};
//   config.render(qorv_core::Json{{"filename", "a.pdf"}, {"metadata", {{"pages", 3}}}});
//   // "File a.pdf: {\"pages\": 3}"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_core {

struct ContextConfig {
  // Metadata keys to show; none shows them all.
  std::optional<std::vector<std::string>> metadata_keys{};
  // The text's template ("template" in mappings; the name is a C++ keyword). Placeholders:
  // {context_json}, {metadata_json}, and {name} for each field of the value map; {{ and }}
  // stand for braces.
  std::string template_ = "{context_json}";

  // Fills the template from `values` (field name -> value, in display order); none when the
  // map is empty. A placeholder whose field is absent is replaced by the empty text.
  std::optional<std::string> render(const Json& values) const;
  void validate() const {}
};

void to_json(Json& j, const ContextConfig& v);
void from_json(const Json& j, ContextConfig& v);

}  // namespace qorv_core
