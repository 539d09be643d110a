/*
 * Builds one named request processor out of one catalog record. The columns are checked before a
 * cell is read, and the cells are unpacked into locals before anything is built, so a bad record
 * fails without leaving a half-made processor. The name is not passed to the processor; it goes
 * back beside it as the first half of the returned pair.
 */
#include "qorv_inference/catalog/lm_request_processor_catalog.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/catalog/lm_invoker_catalog.hpp"
#include "qorv_inference/request_processor/build_lm_request_processor.hpp"

namespace qorv_inference::catalog {

const std::set<std::string>& LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS() {
  static const std::set<std::string> columns{"name",          "model_id",        "credentials",
                                             "config",        "system_template", "user_template",
                                             "prompt_builder_kwargs"};
  return columns;
}

std::pair<std::string, LMRequestProcessorCatalog::ComponentPtr>
LMRequestProcessorCatalog::_init_component(const qorv_core::Json& data, const Registry& objects) {
  _validate_columns(data, LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS());
  std::string name = text_cell(data, "name");
  const qorv_core::Json builder_kwargs = _extract_dict_data(data, "prompt_builder_kwargs");
  std::string model_id = LMInvokerCatalog::_load_model_id(data);
  qorv_core::Value credentials = LMInvokerCatalog::_load_credentials(data);
  qorv_core::Kwargs config = LMInvokerCatalog::_load_config(data, objects);
  std::string system_template = text_cell(data, "system_template");
  std::string user_template = text_cell(data, "user_template");
  // An extracted value can be valid JSON and still no mapping, for instance an array. The test
  // comes after the model id, credentials and config are loaded, so an error in one of those is
  // reported ahead of this one.
  if (!builder_kwargs.is_object()) {
    throw qorv_core::TypeError("PromptBuilder() argument after ** must be a mapping, not " +
                               qorv_core::json_type_name(builder_kwargs));
  }
  auto processor = request_processor::build_lm_request_processor(
      model_id, credentials, config, std::move(system_template), std::move(user_template),
      qorv_core::Kwargs::from_json(builder_kwargs));
  return {std::move(name), std::move(processor)};
}

}  // namespace qorv_inference::catalog
