// Output mapping of the Chat Completions family: a complete response (or one stream chunk)
// to LMOutput items, finish details, provider metadata and token usage. Sans-I/O: the
// invoker builds an OutputMapper per call from its current settings and feeds it Json.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::openai_chat_completions::OutputSettings settings{.model_id = "gpt-4.1-mini"};
//   lm::openai_chat_completions::OutputMapper mapper(settings);
//   qorv_core::Json response = {{"choices", qorv_core::Json::array()}};
//   qorv_inference::schema::LMOutput out = mapper._process_standard_output(response);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

// Where a response message or stream delta may carry its reasoning text, in probing order.
inline constexpr std::string_view REASONING_ATTRIBUTES[] = {"reasoning_content", "reasoning"};

// What the mapping reads of the invoker that runs it.
struct OutputSettings {
  bool thinking_enabled = false;
  std::vector<qorv_core::Tool> tools{};
  // The same tools shared with other calls instead of copied; used instead of `tools` when set.
  std::shared_ptr<const std::vector<qorv_core::Tool>> shared_tools{};
  bool has_response_schema = false;
  // The invoker's structured-output extraction; empty: a mapping stays itself, anything else
  // is the extraction's TypeError.
  std::function<qorv_inference::schema::StructuredOutput(const qorv_core::Json&)>
      extract_structured_output{};
  // Text form of the invoker's model id, named in the invalid-usage warning.
  std::string model_id{};
  std::optional<qorv_core::Logger> logger{};
};

class OutputMapper {
 public:
  explicit OutputMapper(OutputSettings settings);
  virtual ~OutputMapper() = default;
  OutputMapper(const OutputMapper&) = delete;
  OutputMapper& operator=(const OutputMapper&) = delete;

  const OutputSettings& settings() const noexcept { return settings_; }
  const std::vector<qorv_core::Tool>& tools() const noexcept {
    return settings_.shared_tools ? *settings_.shared_tools : settings_.tools;
  }

  // Every choice's thinking, text and tool calls, then citations, analytics and the
  // normalisation of tool-call arguments.
  qorv_inference::schema::LMOutput _process_standard_output(const qorv_core::Json& response) const;
  // Throws the embedded provider error when the response or chunk carries a non-empty
  // top-level "error" mapping.
  void _raise_if_response_error(const qorv_core::Json& response) const;

  virtual void _process_thinking(const qorv_core::Json& message,
                                 qorv_inference::schema::LMOutput& output) const;
  virtual void _process_text(const qorv_core::Json& message,
                             qorv_inference::schema::LMOutput& output) const;
  virtual void _process_tool_call(const qorv_core::Json& message,
                                  qorv_inference::schema::LMOutput& output) const;
  // Does nothing here; providers that return citations override it.
  virtual void _process_citations(const qorv_core::Json& response,
                                  qorv_inference::schema::LMOutput& output) const;
  virtual void _process_analytics(const qorv_core::Json& response,
                                  qorv_inference::schema::LMOutput& output) const;
  // The reasoning text of one stream delta, or none.
  virtual std::optional<std::string> _extract_thinking_content(const qorv_core::Json& delta) const;

  void _normalize_output_tool_calls(qorv_inference::schema::LMOutput& output) const;
  // Decodes text arguments that the tool's schema does not declare as strings.
  qorv_inference::schema::ToolCall& _normalize_tool_call(
      qorv_inference::schema::ToolCall& tool_call) const;
  static bool _is_string_typed(const qorv_core::Json& prop);

 protected:
  // Sets the usage that `build` makes. When it throws ValueError the call keeps its output:
  // no usage, the "invalid" status and reason in the metadata, one warning.
  void set_usage_or_mark_invalid(
      qorv_inference::schema::LMOutput& output,
      const std::function<qorv_inference::schema::TokenUsage()>& build) const;
  // True once the output was marked as carrying invalid usage.
  static bool usage_marked_invalid(const qorv_inference::schema::LMOutput& output);
  qorv_inference::schema::StructuredOutput extract_structured(const qorv_core::Json& value) const;
  // The answer text read by the lenient repairing reader (text beyond repair stays text, which
  // the extraction refuses), then extracted; when the choice being mapped was cut at its
  // length limit ("finish_reason" "length") the value is kept with the shared warning.
  qorv_inference::schema::StructuredOutput structured_from_text(const std::string& text) const;

 private:
  OutputSettings settings_;
  // Whether the choice being mapped by _process_standard_output ended at the length limit.
  mutable bool choice_truncated_ = false;
};

// Python's truth value and member access (qorv_core's), under the family's short names.
inline bool truthy(const qorv_core::Json& value) {
  return qorv_core::json_truthy(value);
}
inline const qorv_core::Json& member(const qorv_core::Json& object, std::string_view key) {
  return qorv_core::json_member(object, key);
}
// A token count: none when null or missing; ValueError naming the member when not an integer.
std::optional<std::int64_t> token_count(const qorv_core::Json& object, std::string_view key);
// ValueError unless `usage` is a mapping with both totals (prompt and completion tokens).
void require_usage_totals(const qorv_core::Json& usage);
// The text form of a value that should be text: itself when it is, its JSON text otherwise.
std::string text_form(const qorv_core::Json& value);

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
