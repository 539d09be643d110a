// The forms in which contents, tools, response schemas and embedding inputs cross the SDK's
// interfaces; type_alias.hpp adds the decision values. The language-model and embedding
// headers include this one, so a file that only calls a model never builds DMValue's variant.
//
//   namespace qs = qorv_inference::schema;
//   qs::LMTool tool = std::string("web_search");  // becomes NativeTool::web_search()
//   qs::AttachmentPtr image = photo;
//   qs::EMContent mixed = std::vector<qs::EMContentPart>{std::string("caption"), image};
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/_record.hpp"
#include "qorv_inference/schema/native_tool.hpp"
#include "qorv_inference/schema/thinking.hpp"
#include "qorv_inference/schema/tool_call.hpp"
#include "qorv_inference/schema/tool_result.hpp"

namespace qorv_inference::schema {

// One content of a message: a text, an attachment (of any kind, held as given), a tool call,
// a tool result or a thinking.
using MessageContent = std::variant<std::string, AttachmentPtr, ToolCall, ToolResult, Thinking>;

// One tool offered to a language model: a tool the SDK runs, a provider-native tool, the
// value of a NativeToolType ("web_search"), or a mapping whose "type" entry holds that value.
using LMTool = std::variant<qorv_core::Tool, NativeTool, std::string, qorv_core::Json>;

// A caller-defined record delivered as a structured output.
class StructuredRecord {
 public:
  virtual ~StructuredRecord() = default;
  virtual std::string type_name() const = 0;
  virtual qorv_core::Json to_json() const = 0;
  // Type(field=repr, ...) over the mapping form.
  virtual std::string repr() const;
};

// A record type given as a response schema: its JSON Schema and its own validation.
struct RecordType {
  std::string name{};
  qorv_core::Json json_schema = qorv_core::empty_json_object();
  // Builds an instance from the model's mapping; throws the record's validation error.
  std::function<std::shared_ptr<const StructuredRecord>(const qorv_core::Json&)> parse;

  // For a struct with to_json/from_json (QORV_RECORD_JSON): parse validates through from_json.
  template <typename T>
  static RecordType of(std::string name, qorv_core::Json json_schema);
};

// A StructuredRecord holding a T.
template <typename T>
class TypedRecord final : public StructuredRecord {
 public:
  TypedRecord(std::string type_name, T value)
      : type_name_(std::move(type_name)), value(std::move(value)) {}
  std::string type_name() const override { return type_name_; }
  qorv_core::Json to_json() const override { return qorv_core::Json(value); }

 private:
  std::string type_name_;

 public:
  T value;
};

template <typename T>
RecordType RecordType::of(std::string name, qorv_core::Json json_schema) {
  // Moved through a type dependent on T: resolved here, it built Json's move in every unit.
  using Schema = qorv_core::dependent_t<T, qorv_core::Json>;
  RecordType out{name, static_cast<Schema&&>(json_schema), nullptr};
  out.parse = [name](const qorv_core::Json& j) -> std::shared_ptr<const StructuredRecord> {
    return std::make_shared<TypedRecord<T>>(name, j.template get<T>());
  };
  return out;
}

// The schema of a structured output: a JSON Schema document (the output is that mapping) or
// a record type (the output is a new instance of it).
using ResponseSchema = std::variant<qorv_core::Json, RecordType>;

// A member of a mixed-modality embedding content.
using EMContentPart = std::variant<std::string, AttachmentPtr>;
// One input of an embedding invoker; a list of parts is one mixed content yielding one Vector.
using EMContent = std::variant<std::string, AttachmentPtr, std::vector<EMContentPart>>;
// One embedding.
using Vector = std::vector<double>;

}  // namespace qorv_inference::schema
