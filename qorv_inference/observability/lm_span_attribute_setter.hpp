// Records the content of a language-model call on its span as compact canonical JSON,
// within the configured byte limit; content that cannot be written is left out and logged,
// never a reason for the call to fail.
//
//   #include "qorv_inference/observability/tracing.hpp"
//   namespace observability = qorv_inference::observability;
//   observability::LMSpanAttributeSetter setter(invoker_logger);
//   setter._set_content_attribute(*span, observability::SpanAttribute::INPUT_MESSAGES,
//                                 settings.trace_config(), canonical_messages);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/observability/lm_trace_content.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_support/trace/span.hpp"

namespace qorv_inference::observability {

class LMSpanAttributeSetter {
 public:
  // The invoker's logger: warnings and errors about skipped content go there.
  explicit LMSpanAttributeSetter(qorv_core::Logger logger) : _logger(std::move(logger)) {}

  // The invocation's system instruction, when its flag is on and no system message is still
  // part of the history (that one is recorded with the input messages).
  void set_system_instructions(qorv_support::trace::Span& span, const LMTraceContext& trace_context,
                               const std::vector<qorv_inference::schema::Message>& messages) const;
  // The configured tools (function tools, then native ones), each that fails alone or
  // exceeds the limit skipped with a warning.
  void set_tool_definitions(qorv_support::trace::Span& span, const LMTraceContext& trace_context,
                            const std::vector<qorv_inference::schema::LMTool>& tools) const;
  // The effective messages of the call, part by part as the flags allow.
  void set_input_content(qorv_support::trace::Span& span, const LMTraceContext& trace_context,
                         const std::vector<qorv_inference::schema::Message>& messages) const;
  // The output as one assistant message with its finish reason.
  void set_output_content(qorv_support::trace::Span& span, const LMTraceContext& trace_context,
                          const qorv_inference::schema::LMOutput& output) const;
  // Token counts on every call, or the invalid-usage marker the invoker put in the metadata.
  void set_usage(qorv_support::trace::Span& span, const qorv_inference::schema::LMOutput& output) const;
  // The response's provider and whether the caller brought their own key, on every call.
  // The provider is recorded only when it is a scalar: spans take nothing else.
  void set_response_metadata(qorv_support::trace::Span& span,
                             const qorv_inference::schema::LMOutput& output) const;

  // Sets `content` (a list of canonical records) under `attribute`; an empty list sets
  // nothing. A failure to write it, or a text above the limit, leaves the attribute unset
  // and logs an error with the cause.
  void _set_content_attribute(qorv_support::trace::Span& span, std::string_view attribute,
                              const LMTraceContentConfig& config,
                              const qorv_core::Json& content) const;

  // Canonical records. None where the item's kind is not captured. Tool results go to a
  // separate "tool" message placed before the message they came from.
  qorv_core::Json _format_input_message(const qorv_inference::schema::Message& message,
                                        const LMTraceContentConfig& config) const;
  static std::optional<qorv_core::Json> _format_input_item(
      const qorv_inference::schema::MessageContent& item, const LMTraceContentConfig& config);
  static std::optional<qorv_core::Json> _format_output_item(
      const qorv_inference::schema::LMOutputItem& item, const LMTraceContentConfig& config);
  static qorv_core::Json _format_tool_definition(const qorv_inference::schema::LMTool& tool);
  static qorv_core::Json _format_tool_call(const qorv_inference::schema::ToolCall& tool_call);
  static qorv_core::Json _format_tool_result(const qorv_inference::schema::ToolResult& result);
  static qorv_core::Json _format_attachment(
      const qorv_inference::schema::attachment::Attachment& attachment);
  static qorv_core::Json _format_code_exec_result(
      const qorv_inference::schema::CodeExecResult& result);
  static qorv_core::Json _format_generic_part(std::string_view type_, qorv_core::Json output);
  static std::string _resolve_finish_reason(const qorv_inference::schema::LMOutput& output);

  // No whitespace, keys in built order, raw UTF-8, NaN/Infinity words. ValueError when the
  // text has more UTF-8 bytes than `max_attribute_bytes` (equal passes; none: no limit);
  // a value without a JSON form (text that is not UTF-8) fails too.
  static std::string _serialize_json(const qorv_core::Json& content,
                                     std::optional<std::int64_t> max_attribute_bytes);

 private:
  qorv_core::Logger _logger;
};

}  // namespace qorv_inference::observability
