#include "qorv_inference/request_processor/uses_lm_mixin.hpp"

#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace qorv_inference::request_processor::uses_lm_detail {

qorv_core::Logger module_logger() {
  static const auto log =
      qorv_core::LoggerManager().get_logger("qorv_inference.request_processor.uses_lm_mixin");
  return log;
}

std::shared_ptr<lm_invoker::BaseLMInvoker> build_structured_invoker(
    const utils::ModelIdArg& model_id, const schema::RecordType& response_schema) {
  qorv_core::Kwargs config;
  config.set("response_schema",
             qorv_core::Value(std::make_shared<const schema::RecordType>(response_schema)));
  return lm_invoker::build_lm_invoker(model_id, {}, config);
}

std::string fallback_text(const qorv_core::Json& fallback_output) {
  return qorv_core::py_repr(fallback_output);
}

std::string invalid_type_text(const qorv_core::Json& value) {
  return "<class '" + qorv_core::json_type_name(value) + "'>";
}

qorv_core::Json extract_from_dict(const qorv_core::Logger& log, const qorv_core::Json& data,
                                  std::string_view target_key,
                                  const qorv_core::Json& fallback_output) {
  const auto it = data.find(std::string(target_key));
  if (it != data.end()) return *it;
  log.warning("Missing key %s in LM output. Defaulting to %s.", qorv_core::py_repr(target_key),
              fallback_text(fallback_output));
  return fallback_output;
}

}  // namespace qorv_inference::request_processor::uses_lm_detail
