// Which language-model content may be recorded on call spans, and the trace state frozen
// for one invocation.
//
//   namespace observability = qorv_inference::observability;
//   observability::configure_lm_trace_content({.input_text = true, .output_text = true});
//   auto scope = qorv_core::capture_content(caller_scope, trace_config);  // per invocation
//   observability::LMTraceContext trace(std::move(attributes), observability::get_lm_trace_content_config(scope),
//                        system_instruction);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/capture.hpp"
#include "qorv_core/record.hpp"
#include "qorv_support/trace/span.hpp"

namespace qorv_inference::observability {

using qorv_core::DEFAULT_MAX_ATTRIBUTE_BYTES;

// Major MIME types reported as their own modality; every other attachment is a "document".
inline constexpr std::array<std::string_view, 3> _SPECIFIC_MODALITY_PREFIXES = {"image", "audio",
                                                                                "video"};

// Every flag is off by default: an unconfigured system records no content at all. It has
// the fields and rules of qorv_core::ContentCaptureConfig first; it holds them itself rather
// than deriving, so callers can write designated initializers.
struct LMTraceContentConfig {
  // Largest size, in UTF-8 bytes, of one serialized content attribute; none: no limit.
  std::optional<std::int64_t> max_attribute_bytes = DEFAULT_MAX_ATTRIBUTE_BYTES;
  bool system_instructions = false;
  bool tool_definitions = false;
  bool input_text = false;
  bool input_tool_calls = false;
  bool input_tool_results = false;
  bool input_attachments = false;
  bool output_text = false;
  bool output_structured = false;
  bool output_thinking = false;
  bool output_tool_calls = false;
  bool output_attachments = false;
  bool output_citations = false;
  bool output_code_exec_results = false;
  bool output_mcp_calls = false;

  // System instructions and tool definitions count towards neither.
  bool has_input_capture_enabled() const {
    return input_text || input_tool_calls || input_tool_results || input_attachments;
  }
  bool has_output_capture_enabled() const {
    return output_text || output_structured || output_thinking || output_tool_calls ||
           output_attachments || output_citations || output_code_exec_results || output_mcp_calls;
  }
  // The rules of ContentCaptureConfig: max_attribute_bytes is none or at least 0.
  void validate() const {
    qorv_core::ContentCaptureConfig{.max_attribute_bytes = max_attribute_bytes}.validate();
  }
};

QORV_RECORD_JSON_DECLARE(LMTraceContentConfig)

// The trace state of one invocation, shared by every model call of its tool loop. Immutable:
// configuring capture while the invocation runs changes nothing it records.
class LMTraceContext {
 public:
  // trace_attributes: the caller's span attributes, already reduced to scalar values.
  LMTraceContext(qorv_support::trace::Attributes trace_attributes, LMTraceContentConfig trace_config,
                 std::optional<std::string> system_instruction = std::nullopt)
      : trace_attributes_(std::move(trace_attributes)),
        trace_config_(std::move(trace_config)),
        system_instruction_(std::move(system_instruction)) {}

  const qorv_support::trace::Attributes& trace_attributes() const { return trace_attributes_; }
  const LMTraceContentConfig& trace_config() const { return trace_config_; }
  // The text of the system message leading the caller's input, or none.
  const std::optional<std::string>& system_instruction() const { return system_instruction_; }

 private:
  qorv_support::trace::Attributes trace_attributes_;
  LMTraceContentConfig trace_config_;
  std::optional<std::string> system_instruction_;
};

// Installs the process-wide configuration of the "lm_trace_content" capture domain.
void configure_lm_trace_content(LMTraceContentConfig config);
// The value scoped for the domain in `context`, else the process-wide one.
LMTraceContentConfig get_lm_trace_content_config(const qorv_core::CaptureContext& context = {});
// A scope over `base` in which the getter returns `config`.
qorv_core::CaptureContext override_lm_trace_content(const qorv_core::CaptureContext& base,
                                                    LMTraceContentConfig config);

}  // namespace qorv_inference::observability
