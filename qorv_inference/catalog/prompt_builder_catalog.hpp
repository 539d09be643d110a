// PromptBuilderCatalog: loads multiple prompt builders from certain sources (records with
// the columns "name", "system", "user" and "kwargs").
//
//   namespace qcat = qorv_inference::catalog;
//   std::vector<qorv_core::Json> records = {
//       {{"name", "answer_question"}, {"system", ""}, {"user", "{query}"}, {"kwargs", ""}}};
//   qcat::PromptBuilderCatalog catalog = qcat::PromptBuilderCatalog::from_records(records);
//   auto builder = catalog.get("answer_question");
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_core/json.hpp"
#include "qorv_inference/catalog/catalog.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"

namespace qorv_inference::catalog {

const std::set<std::string>& PROMPT_BUILDER_REQUIRED_COLUMNS();

class PromptBuilderCatalog
    : public BaseCatalog<PromptBuilderCatalog, prompt_builder::PromptBuilder> {
 public:
  static constexpr std::string_view CLASS_NAME = "PromptBuilderCatalog";

  // `objects` is not read. The builder's errors unchanged; TypeError for "kwargs" that are
  // not an object or name an argument the builder does not take.
  static std::pair<std::string, ComponentPtr> _init_component(const qorv_core::Json& data,
                                                              const Registry& objects = std::nullopt);
};

}  // namespace qorv_inference::catalog
