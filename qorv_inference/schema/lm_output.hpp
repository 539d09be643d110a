// Defines the LM output schema: what every language-model invocation returns, as typed items
// in the order the model produced them.
//
//   #include <sstream>
//   namespace qs = qorv_inference::schema;
//   qs::ToolCall call{.id = "call_1", .name = "weather", .args = {{"city", "Oslo"}}};
//   qs::LMOutput out;
//   out.add_text(std::string("Hi")).add_tool_call(call);
//   std::string text = out.text();                 // "Hi"
//   std::vector<qs::ToolCall> calls = out.tool_calls();  // {call}
//   std::ostringstream printed;
//   printed << out;  // LMOutput(\n    outputs=[...]\n)
//
//   #include "qorv_core/dependent_type.hpp"
#include "qorv_core/record.hpp"
//   struct City {
//     std::string city;
//     std::int64_t population = 0;
//   };
//   QORV_RECORD_JSON(City, city, population)
//   // With invoker->set_response_schema(qs::RecordType::of<City>("City", schema)):
//   qs::LMOutput answer = co_await invoker->invoke(std::string("Tell me about Oslo"));
//   const City& oslo = answer.structured_as<City>();  // TypeError naming both types if not
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/code_exec_result.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/mcp.hpp"
#include "qorv_inference/schema/thinking.hpp"
#include "qorv_inference/schema/token_usage.hpp"
#include "qorv_inference/schema/tool_call.hpp"

namespace qorv_inference::schema {

using StructuredRecordPtr = std::shared_ptr<const StructuredRecord>;
// A structured output: the model's mapping, or an instance of the caller's record type.
using StructuredOutput = std::variant<qorv_core::Json, StructuredRecordPtr>;

// The values an output item may carry. A structured mapping is a Json object.
using LMOutputData = std::variant<std::string, qorv_core::Json, StructuredRecordPtr, AttachmentPtr,
                                  ToolCall, Thinking, qorv_core::Chunk, CodeExecResult, MCPCall>;

// Defines the output item of a language model.
struct LMOutputItem {
  // Any text; the builders store an LMOutputType value.
  std::string type;
  LMOutputData output;

  // Every constructor sets both members. No default member values, and the enum form takes
  // its value through a dependent type: either would build the variant's constructors in
  // every including unit.
  LMOutputItem(std::string type, LMOutputData output);
  template <typename E>
  requires qorv_core::is_string_enum_v<E> LMOutputItem(
      E type, qorv_core::dependent_t<E, LMOutputData> output)
      : LMOutputItem(std::string(qorv_core::enum_text(type)), std::move(output)) {}

  // "type" and "output" required; the value is read by output_data_from_json.
  static LMOutputItem from_json(const qorv_core::Json& j);

  // ValueError when a structured mapping is not a mapping or a record pointer is null.
  void validate() const;
  bool operator==(const LMOutputItem& other) const;
  // LMOutputItem(type='text', output='Hi'); the text form is the same.
  std::string repr() const;
  std::string str() const { return repr(); }
};

// Defines the output of a language model.
struct LMOutput {
  // The outputs of the language model in sequential order.
  std::vector<LMOutputItem> outputs{};
  std::optional<TokenUsage> token_usage{};
  // Seconds.
  std::optional<double> duration{};
  qorv_core::Json finish_details = qorv_core::empty_json_object();
  qorv_core::Json metadata = qorv_core::empty_json_object();

  // The first text; empty when there is none.
  std::string text() const;
  std::optional<StructuredOutput> structured_output() const;
  // The first structured output as the caller's type T: the struct that a record type made
  // with RecordType::of<T> read it into, a StructuredRecord subclass T itself, or, for
  // T = qorv_core::Json, the mapping of a response schema given as JSON. TypeError naming
  // the expected and the actual type when it is of another type; ValueError when the output
  // holds none. On a named output the result refers into it; on a temporary one it is a
  // copy, so `(co_await invoker->invoke(x)).structured_as<City>()` never dangles.
  template <typename T>
  const T& structured_as() const&;
  template <typename T>
  T structured_as() &&;
  std::vector<std::string> texts() const;
  std::vector<StructuredOutput> structured_outputs() const;
  std::vector<AttachmentPtr> attachments() const;
  std::vector<ToolCall> tool_calls() const;
  std::vector<Thinking> thinkings() const;
  std::vector<qorv_core::Chunk> citations() const;
  std::vector<CodeExecResult> code_exec_results() const;
  std::vector<MCPCall> mcp_calls() const;

  // Each appends one item per value and returns this output; a failing value adds nothing.
  LMOutput& add_text(std::string text);
  LMOutput& add_text(std::vector<std::string> text);
  LMOutput& add_attachment(AttachmentPtr attachment);
  LMOutput& add_attachment(std::vector<AttachmentPtr> attachment);
  LMOutput& add_tool_call(ToolCall tool_call);
  LMOutput& add_tool_call(std::vector<ToolCall> tool_call);
  // A Json array is a list of structured outputs, one item per element.
  LMOutput& add_structured(qorv_core::Json structured);
  LMOutput& add_structured(StructuredRecordPtr structured);
  LMOutput& add_structured(std::vector<StructuredOutput> structured);
  LMOutput& add_thinking(Thinking thinking);
  LMOutput& add_thinking(std::vector<Thinking> thinking);
  LMOutput& add_citation(qorv_core::Chunk citation);
  LMOutput& add_citation(std::vector<qorv_core::Chunk> citation);
  LMOutput& add_code_exec_result(CodeExecResult code_exec_result);
  LMOutput& add_code_exec_result(std::vector<CodeExecResult> code_exec_result);
  LMOutput& add_mcp_call(MCPCall mcp_call);
  LMOutput& add_mcp_call(std::vector<MCPCall> mcp_call);

  // Builds and validates every item before appending any.
  LMOutput& _add_output(LMOutputType type_, std::vector<LMOutputData> output);

  void validate() const;
  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const LMOutput&) const;
  // The multi-line printout; the text form is the same.
  std::string repr() const;
  std::string str() const { return repr(); }
};

namespace detail {
// The output of the first structured item; null when there is none.
const LMOutputData* first_structured(const LMOutput& output);
[[noreturn]] void throw_no_structured_output(const std::type_info& expected);
[[noreturn]] void throw_structured_type_mismatch(const std::type_info& expected,
                                                 const LMOutputData& actual);
}  // namespace detail

template <typename T>
const T& LMOutput::structured_as() const& {
  const LMOutputData* data = detail::first_structured(*this);
  if (data == nullptr) detail::throw_no_structured_output(typeid(T));
  if constexpr (std::is_same_v<T, qorv_core::Json>) {
    if (const auto* mapping = std::get_if<qorv_core::Json>(data)) return *mapping;
  } else if (const auto* record = std::get_if<StructuredRecordPtr>(data); record && *record) {
    if constexpr (std::is_base_of_v<StructuredRecord, T>) {
      if (const auto* own = dynamic_cast<const T*>(record->get())) return *own;
    } else {
      if (const auto* typed = dynamic_cast<const TypedRecord<T>*>(record->get())) {
        return typed->value;
      }
    }
  }
  detail::throw_structured_type_mismatch(typeid(T), *data);
}

template <typename T>
T LMOutput::structured_as() && {
  const LMOutput& self = *this;
  return self.structured_as<T>();
}

// The mapping form of an output value: records as their mappings, attachments as theirs.
qorv_core::Json output_data_to_json(const LMOutputData& data);
// Reads a value for an item type; texts for "text", records by the item type, and for any
// other type the value as a structured mapping.
LMOutputData output_data_from_json(std::string_view type, const qorv_core::Json& j);

void to_json(qorv_core::Json& j, const LMOutputItem& v);
void to_json(qorv_core::Json& j, const LMOutput& v);
void from_json(const qorv_core::Json& j, LMOutput& v);
std::ostream& operator<<(std::ostream& os, const LMOutputItem& v);
std::ostream& operator<<(std::ostream& os, const LMOutput& v);

// The metadata keys of that mark; the span attributes of the same names repeat them
// (observability::SpanAttribute::USAGE_STATUS, USAGE_INVALID_REASON).
inline constexpr std::string_view USAGE_STATUS_KEY = "qorv.usage.status";
inline constexpr std::string_view USAGE_INVALID_REASON_KEY = "qorv.usage.invalid_reason";

// The mark of an output whose provider usage cannot be trusted: no token usage, and in the
// metadata "qorv.usage.status" "invalid" with the reason under "qorv.usage.invalid_reason".
// A paid answer keeps its items. A status or reason already set stays.
void mark_usage_invalid(LMOutput& output, std::string_view reason);

// What the lenient structured-output path warns when the provider cut the answer at its
// length limit and the repaired value is kept.
inline constexpr std::string_view TRUNCATED_STRUCTURED_OUTPUT_WARNING =
    "The model's output was cut at its length limit; the repaired structured output may be "
    "incomplete.";
bool usage_marked_invalid(const LMOutput& output);

}  // namespace qorv_inference::schema
