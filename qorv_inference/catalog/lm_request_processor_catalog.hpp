// LMRequestProcessorCatalog: loads multiple LM request processors from certain sources, each
// a prompt builder from its record's templates paired with an invoker from its model id,
// credentials and configuration.
//
//   namespace qcat = qorv_inference::catalog;
//   std::vector<qorv_core::Json> records = {{{"name", "answer_question"},
//                                            {"model_id", "openai/gpt-5-nano"},
//                                            {"credentials", "env:OPENAI_API_KEY"},
//                                            {"config", ""},
//                                            {"system_template", ""},
//                                            {"user_template", "{query}"},
//                                            {"prompt_builder_kwargs", ""}}};
//   qcat::LMRequestProcessorCatalog catalog =
//       qcat::LMRequestProcessorCatalog::from_records(records);
//   qorv_core::Json values{{"query", "Hi"}};
//   qorv_inference::schema::LMOutput out =
//       co_await catalog.get("answer_question")->process(std::move(values));
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_core/json.hpp"
#include "qorv_inference/catalog/catalog.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"

namespace qorv_inference::catalog {

const std::set<std::string>& LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS();

class LMRequestProcessorCatalog
    : public BaseCatalog<LMRequestProcessorCatalog, request_processor::LMRequestProcessor> {
 public:
  static constexpr std::string_view CLASS_NAME = "LMRequestProcessorCatalog";

  // The record's values are resolved by LMInvokerCatalog's loaders; the prompt builder is
  // built before the invoker.
  static std::pair<std::string, ComponentPtr> _init_component(const qorv_core::Json& data,
                                                              const Registry& objects = std::nullopt);
};

}  // namespace qorv_inference::catalog
