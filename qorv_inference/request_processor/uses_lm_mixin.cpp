/*
 * Does the type-independent work behind the UsesLM template: building an invoker with a response
 * schema and pulling one named value out of a model's output. read_structured_output sorts the
 * first structured output into absent, mapping or record. A mapping goes back to the caller, whose
 * hook by default ends in extract_from_dict, while the other two cases are settled here. Missing
 * data leads to a warning and the fallback value.
 */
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
  // Presence alone decides: a key stored with a null value returns that null, not the fallback.
  if (it != data.end()) return *it;
  log.warning("Missing key %s in LM output. Defaulting to %s.", qorv_core::py_repr(target_key),
              fallback_text(fallback_output));
  return fallback_output;
}

bool read_structured_output(const qorv_core::Logger& log, const schema::LMOutput& lm_output,
                            std::string_view target_key, const qorv_core::Json& fallback_output,
                            qorv_core::Json& value) {
  // Held in a local because `mapping` and `record` below point into it.
  const std::optional<schema::StructuredOutput> structured = lm_output.structured_output();
  const qorv_core::Json* mapping =
      structured ? std::get_if<qorv_core::Json>(&*structured) : nullptr;
  const schema::StructuredRecordPtr* record =
      structured ? std::get_if<schema::StructuredRecordPtr>(&*structured) : nullptr;
  // No output, a null or empty mapping and a null record pointer all count as absent, so {} gives
  // this warning and not the missing-key one.
  const bool absent =
      !structured || (mapping && (mapping->is_null() || mapping->empty())) || (record && !*record);
  if (absent) {
    log.warning("Missing structured output in LM output. Defaulting to %s.",
                fallback_text(fallback_output));
    value = fallback_output;
    return false;
  }
  if (mapping) {
    value = *mapping;
    return true;
  }
  const qorv_core::Json fields = (*record)->to_json();
  if (fields.is_object()) {
    const auto it = fields.find(std::string(target_key));
    if (it != fields.end()) {
      value = *it;
      // False although the key was found: `value` is already final, and true would make the caller
      // search it again as a mapping.
      return false;
    }
  }
  log.warning("Missing attribute %s in structured output. Defaulting to %s.",
              qorv_core::py_repr(target_key), fallback_text(fallback_output));
  value = fallback_output;
  return false;
}

}  // namespace qorv_inference::request_processor::uses_lm_detail
