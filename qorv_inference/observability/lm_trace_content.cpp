/*
 * Holds the capture configuration behind one pair of accessors that the three public functions
 * share. Configuring and overriding validate the record before handing it on, while reading goes
 * straight to the getter. The record's JSON conversion is defined here too.
 */
#include "qorv_inference/observability/lm_trace_content.hpp"

namespace qorv_inference::observability {

namespace {

struct Accessors {
  std::function<void(LMTraceContentConfig)> configure;
  qorv_core::ContentCaptureGetter<LMTraceContentConfig> get;
};

// Registered once, with the all-off default, on first use and at load time (below), so a
// capture_content scope naming "lm_trace_content" is accepted before anything here is called.
const Accessors& accessors() {
  // A function-local static is initialised once even when threads race, and it is ready for
  // whichever caller comes first.
  static const Accessors a = [] {
    auto [configure, get] = qorv_core::build_content_capture_accessors(
        LMTraceContentConfig{}, qorv_core::CaptureDomain::LM_TRACE_CONTENT);
    return Accessors{std::move(configure), get};
  }();
  return a;
}

// The comma expression runs accessors() for its side effect and discards the result.
[[maybe_unused]] const bool registered_at_load = (accessors(), true);

}  // namespace

void configure_lm_trace_content(LMTraceContentConfig config) {
  // Validation comes first, so a rejected record, such as one with a limit of -1, leaves the
  // installed configuration untouched.
  config.validate();
  accessors().configure(std::move(config));
}

LMTraceContentConfig get_lm_trace_content_config(const qorv_core::CaptureContext& context) {
  return accessors().get(context);
}

qorv_core::CaptureContext override_lm_trace_content(const qorv_core::CaptureContext& base,
                                                    LMTraceContentConfig config) {
  config.validate();
  return accessors().get.override(base, std::move(config));
}

QORV_RECORD_JSON_DEFINE(LMTraceContentConfig, max_attribute_bytes, system_instructions,
                        tool_definitions, input_text, input_tool_calls, input_tool_results,
                        input_attachments, output_text, output_structured, output_thinking,
                        output_tool_calls, output_attachments, output_citations,
                        output_code_exec_results, output_mcp_calls)

}  // namespace qorv_inference::observability
