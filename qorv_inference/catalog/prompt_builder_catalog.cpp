/*
 * Builds one named prompt builder out of one catalog record, checking the columns first and the
 * shape of the keyword arguments last.
 */
#include "qorv_inference/catalog/prompt_builder_catalog.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"

namespace qorv_inference::catalog {

const std::set<std::string>& PROMPT_BUILDER_REQUIRED_COLUMNS() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::set<std::string> columns{"name", "system", "user", "kwargs"};
  return columns;
}

std::pair<std::string, PromptBuilderCatalog::ComponentPtr> PromptBuilderCatalog::_init_component(
    const qorv_core::Json& data, const Registry&) {
  _validate_columns(data, PROMPT_BUILDER_REQUIRED_COLUMNS());
  std::string name = text_cell(data, "name");
  std::string system = text_cell(data, "system");
  std::string user = text_cell(data, "user");
  const qorv_core::Json kwargs = _extract_dict_data(data, "kwargs");
  if (!kwargs.is_object()) {
    throw qorv_core::TypeError("PromptBuilder() argument after ** must be a mapping, not " +
                               qorv_core::json_type_name(kwargs));
  }
  // Both templates are moved into the builder, so neither local may be read after this call.
  return {std::move(name), prompt_builder::PromptBuilder::from_kwargs(
                               std::move(system), std::move(user), qorv_core::Kwargs::from_json(kwargs))};
}

}  // namespace qorv_inference::catalog
