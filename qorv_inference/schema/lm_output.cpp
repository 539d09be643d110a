/*
 * Collects, reads back, compares, prints and serializes the ordered items of a model's answer. A
 * single value is added through add_one and a list through _add_output; both build LMOutputItem,
 * whose constructor validates, before outputs changes. The readers return copies of the items
 * whose type text and held alternative both match, in stored order. Reading JSON runs from
 * from_json through LMOutputItem::from_json to output_data_from_json, which picks the alternative
 * by the type text. Since the fields are public, validate() can recheck an output whose fields
 * were set directly.
 */
#include "qorv_inference/schema/lm_output.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"  // completes Value for the get_value_repr overloads
#include "qorv_core/overload.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/value_repr.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

using qorv_core::Overload;

// Exact overloads win over the generic lambda, which is left with ToolCall, Thinking,
// CodeExecResult and MCPCall. A null record prints as None here instead of being dereferenced, so
// an item changed after its construction can still be printed.
std::string data_repr(const LMOutputData& data) {
  return std::visit(
      Overload{[](const std::string& s) { return py_repr(s); },
               [](const Json& j) { return py_repr(j); },
               [](const StructuredRecordPtr& r) { return r ? r->repr() : std::string("None"); },
               [](const AttachmentPtr& a) { return detail::attachment_repr(a); },
               [](const qorv_core::Chunk& c) { return detail::chunk_repr(c); },
               [](const auto& record) { return record.repr(); }},
      data);
}

// Attachments and structured records are held by shared pointer, so the variant's own comparison
// would compare addresses. Both are therefore handled before the final comparison, which serves
// the alternatives held by value.
bool data_equal(const LMOutputData& a, const LMOutputData& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<AttachmentPtr>(&a)) {
    return detail::attachment_equal(*x, std::get<AttachmentPtr>(b));
  }
  if (const auto* x = std::get_if<StructuredRecordPtr>(&a)) {
    const auto& y = std::get<StructuredRecordPtr>(b);
    // The same record or two nulls match without any serializing. Otherwise both must be present
    // with equal type names and equal mappings, so two separately built records with the same
    // content are equal.
    if (*x == y) return true;
    return *x && y && (*x)->type_name() == y->type_name() && (*x)->to_json() == y->to_json();
  }
  return a == b;
}

// An item counts only if its type text names the kind and its value is a T. Nothing ties the two
// together at construction, so an item typed as a tool call that holds a string is skipped here,
// not reported.
template <typename T>
std::vector<T> select(const std::vector<LMOutputItem>& outputs, LMOutputType type) {
  std::vector<T> out;
  for (const auto& item : outputs) {
    if (item.type != qorv_core::enum_text(type)) continue;
    if (const auto* v = std::get_if<T>(&item.output)) out.push_back(*v);
  }
  return out;
}

// Wraps a list of one kind for _add_output. Naming the alternative with in_place_type leaves no
// choice to overload resolution among the variant's alternatives, several of which may accept the
// same argument.
template <typename T>
std::vector<LMOutputData> as_data(std::vector<T> values) {
  std::vector<LMOutputData> out;
  out.reserve(values.size());
  for (auto& v : values) out.emplace_back(std::in_place_type<T>, std::move(v));
  return out;
}

// One item made and checked before it joins the outputs (a refused one leaves them as they
// were), without the one-element list and the item list a batch of them goes through.
template <typename T>
LMOutput& add_one(LMOutput& out, LMOutputType type, T value) {
  LMOutputItem item(std::string(qorv_core::enum_text(type)),
                    LMOutputData(std::in_place_type<T>, std::move(value)));
  out.outputs.push_back(std::move(item));
  return out;
}

}  // namespace

LMOutputItem::LMOutputItem(std::string type_text, LMOutputData value)
    : type(std::move(type_text)), output(std::move(value)) {
  // Runs after both members are set, so a refused value throws out of the constructor and no
  // invalid item comes into being this way.
  validate();
}

// Checks the value only, never whether it suits the type text. Texts and Thinking values have no
// check here; the records with a validate() of their own are passed on to it.
void LMOutputItem::validate() const {
  // A Json alternative must be a mapping: an array, a number or a JSON null is refused. Lists are
  // split into elements earlier, in add_structured.
  if (const auto* j = std::get_if<Json>(&output); j && !j->is_object()) {
    detail::throw_field_error("LMOutputItem", "output",
                              "Input should be a valid dictionary, got " + py_repr(*j));
  }
  if (const auto* a = std::get_if<AttachmentPtr>(&output); a && !*a) {
    detail::throw_field_error("LMOutputItem", "output", "an attachment must not be null");
  }
  if (const auto* r = std::get_if<StructuredRecordPtr>(&output); r && !*r) {
    detail::throw_field_error("LMOutputItem", "output", "a structured record must not be null");
  }
  if (const auto* c = std::get_if<ToolCall>(&output)) c->validate();
  if (const auto* c = std::get_if<qorv_core::Chunk>(&output)) c->validate();
  if (const auto* c = std::get_if<CodeExecResult>(&output)) c->validate();
  if (const auto* c = std::get_if<MCPCall>(&output)) c->validate();
}

bool LMOutputItem::operator==(const LMOutputItem& other) const {
  return type == other.type && data_equal(output, other.output);
}

std::string LMOutputItem::repr() const {
  return "LMOutputItem(type=" + py_repr(type) + ", output=" + data_repr(output) + ")";
}

// Reads the type first because it decides how the output value is parsed.
LMOutputItem LMOutputItem::from_json(const Json& j) {
  detail::require_mapping("LMOutputItem", j);
  std::string type;
  detail::read_text("LMOutputItem", j, "type", type, true);
  auto it = j.find("output");
  if (it == j.end()) detail::throw_field_error("LMOutputItem", "output", "Field required");
  LMOutputData data;
  // Errors from the nested readers are rethrown under the field "output", so the message tells
  // where in the item the bad value sat. Only qorv_core::Exception is rewrapped; other exceptions
  // pass through unchanged.
  try {
    data = output_data_from_json(type, *it);
  } catch (const qorv_core::Exception& e) {
    detail::throw_field_error("LMOutputItem", "output", e.message());
  }
  // Outside the try block, since the constructor's own check already names the item and its field
  // and would otherwise be wrapped a second time.
  return LMOutputItem(std::move(type), std::move(data));
}

// An empty result can mean no text item or a first text item that is empty; texts() tells the two
// apart. The move is sound because the vector is a local copy.
std::string LMOutput::text() const {
  auto all = texts();
  return all.empty() ? std::string() : std::move(all.front());
}

std::optional<StructuredOutput> LMOutput::structured_output() const {
  auto all = structured_outputs();
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

namespace detail {

namespace {

// Turns a mangled type name into readable C++ for error messages. If demangling fails, the raw
// name is returned, so building an error message does not itself fail on it.
std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer made with malloc that the caller owns, so the deleter has to
  // be std::free rather than the default delete.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The caller's own spelling: Json's template name is pages long, a TypedRecord<T> is its T.
std::string type_label(const std::type_info& type) {
  if (type == typeid(Json)) return "qorv_core::Json";
  std::string name = demangled(type);
  constexpr std::string_view typed = "qorv_inference::schema::TypedRecord<";
  if (name.starts_with(typed) && name.ends_with('>')) {
    // Drops the wrapper's prefix and the closing bracket. For a global struct City the full name
    // has 41 characters and the prefix 36, so substr(36, 41 - 36 - 1) yields the four letters
    // City.
    name = name.substr(typed.size(), name.size() - typed.size() - 1);
  }
  return name;
}

}  // namespace

// Unlike structured_outputs(), this copies nothing: the pointer refers into outputs and is invalid
// once that vector is reallocated or the output destroyed. structured_as() relies on it to return
// a reference.
const LMOutputData* first_structured(const LMOutput& output) {
  for (const auto& item : output.outputs) {
    // A structured item holding some other alternative is passed over, so the search can still
    // find a later mapping or record.
    if (item.type != qorv_core::enum_text(LMOutputType::STRUCTURED)) continue;
    if (std::holds_alternative<Json>(item.output) ||
        std::holds_alternative<StructuredRecordPtr>(item.output)) {
      return &item.output;
    }
  }
  return nullptr;
}

void throw_no_structured_output(const std::type_info& expected) {
  throw qorv_core::ValueError("Expected a structured output of type " + type_label(expected) +
                              ", but the output holds none.");
}

// Describes what was really held, in three cases: a plain mapping, a record with its type name and
// C++ type, or a null record.
void throw_structured_type_mismatch(const std::type_info& expected, const LMOutputData& actual) {
  std::string found;
  if (std::holds_alternative<Json>(actual)) {
    found =
        "a JSON mapping (qorv_core::Json; the response schema was given as JSON, not as a "
        "record type)";
  } else if (const auto* record = std::get_if<StructuredRecordPtr>(&actual); record && *record) {
    // Through a reference to the base class, typeid gives the dynamic type, so the message names
    // the concrete record and not StructuredRecord.
    const StructuredRecord& held = **record;
    found = "the record " + py_repr(held.type_name()) + " of type " + type_label(typeid(held));
  } else {
    found = "a null record";
  }
  throw qorv_core::TypeError("Expected a structured output of type " + type_label(expected) +
                             ", but it is " + found + ".");
}

}  // namespace detail

std::vector<std::string> LMOutput::texts() const {
  return select<std::string>(outputs, LMOutputType::TEXT);
}

// Cannot use select, because a structured item may hold either of two alternatives and both have
// to come out in one list in their stored order. Records are shared with the output, not cloned.
std::vector<StructuredOutput> LMOutput::structured_outputs() const {
  std::vector<StructuredOutput> out;
  for (const auto& item : outputs) {
    if (item.type != qorv_core::enum_text(LMOutputType::STRUCTURED)) continue;
    if (const auto* j = std::get_if<Json>(&item.output)) {
      out.emplace_back(*j);
    } else if (const auto* r = std::get_if<StructuredRecordPtr>(&item.output)) {
      out.emplace_back(*r);
    }
  }
  return out;
}

std::vector<AttachmentPtr> LMOutput::attachments() const {
  return select<AttachmentPtr>(outputs, LMOutputType::ATTACHMENT);
}
std::vector<ToolCall> LMOutput::tool_calls() const {
  return select<ToolCall>(outputs, LMOutputType::TOOL_CALL);
}
std::vector<Thinking> LMOutput::thinkings() const {
  return select<Thinking>(outputs, LMOutputType::THINKING);
}
std::vector<qorv_core::Chunk> LMOutput::citations() const {
  return select<qorv_core::Chunk>(outputs, LMOutputType::CITATION);
}
std::vector<CodeExecResult> LMOutput::code_exec_results() const {
  return select<CodeExecResult>(outputs, LMOutputType::CODE_EXEC_RESULT);
}
std::vector<MCPCall> LMOutput::mcp_calls() const {
  return select<MCPCall>(outputs, LMOutputType::MCP_CALL);
}

// All items are built in a separate vector first. If the third of three values is refused, the
// exception leaves before the insert and outputs keeps its former content. An empty list appends
// nothing.
LMOutput& LMOutput::_add_output(LMOutputType type_, std::vector<LMOutputData> output) {
  std::vector<LMOutputItem> items;
  items.reserve(output.size());
  const std::string type(qorv_core::enum_text(type_));
  for (auto& value : output) items.emplace_back(type, std::move(value));
  // Move iterators transfer the finished items; plain iterators would copy every text and record.
  outputs.insert(outputs.end(), std::make_move_iterator(items.begin()),
                 std::make_move_iterator(items.end()));
  return *this;
}

LMOutput& LMOutput::add_text(std::string text) {
  return add_one(*this, LMOutputType::TEXT, std::move(text));
}
LMOutput& LMOutput::add_text(std::vector<std::string> text) {
  return _add_output(LMOutputType::TEXT, as_data(std::move(text)));
}
LMOutput& LMOutput::add_attachment(AttachmentPtr attachment) {
  return add_one(*this, LMOutputType::ATTACHMENT, std::move(attachment));
}
LMOutput& LMOutput::add_attachment(std::vector<AttachmentPtr> attachment) {
  return _add_output(LMOutputType::ATTACHMENT, as_data(std::move(attachment)));
}
LMOutput& LMOutput::add_tool_call(ToolCall tool_call) {
  return add_one(*this, LMOutputType::TOOL_CALL, std::move(tool_call));
}
LMOutput& LMOutput::add_tool_call(std::vector<ToolCall> tool_call) {
  return _add_output(LMOutputType::TOOL_CALL, as_data(std::move(tool_call)));
}
// A mapping becomes one item and an array one item per element. An array of two mappings adds two
// items, an empty array adds none, and an array of a mapping and the number 3 adds none because
// the second element is refused. Nested arrays are not flattened, so an inner array is refused
// too.
LMOutput& LMOutput::add_structured(Json structured) {
  if (!structured.is_array())
    return add_one(*this, LMOutputType::STRUCTURED, std::move(structured));
  std::vector<LMOutputData> values;
  for (auto& element : structured)
    values.emplace_back(std::in_place_type<Json>, std::move(element));
  return _add_output(LMOutputType::STRUCTURED, std::move(values));
}
LMOutput& LMOutput::add_structured(StructuredRecordPtr structured) {
  return add_one(*this, LMOutputType::STRUCTURED, std::move(structured));
}
// Moves each element from the two-way StructuredOutput into the wider LMOutputData under the same
// alternative. An array inside this list is not expanded as in the Json overload; validation
// refuses it.
LMOutput& LMOutput::add_structured(std::vector<StructuredOutput> structured) {
  std::vector<LMOutputData> values;
  for (auto& s : structured) {
    if (auto* j = std::get_if<Json>(&s)) {
      values.emplace_back(std::in_place_type<Json>, std::move(*j));
    } else {
      values.emplace_back(std::in_place_type<StructuredRecordPtr>,
                          std::move(std::get<StructuredRecordPtr>(s)));
    }
  }
  return _add_output(LMOutputType::STRUCTURED, std::move(values));
}
LMOutput& LMOutput::add_thinking(Thinking thinking) {
  return add_one(*this, LMOutputType::THINKING, std::move(thinking));
}
LMOutput& LMOutput::add_thinking(std::vector<Thinking> thinking) {
  return _add_output(LMOutputType::THINKING, as_data(std::move(thinking)));
}
LMOutput& LMOutput::add_citation(qorv_core::Chunk citation) {
  return add_one(*this, LMOutputType::CITATION, std::move(citation));
}
LMOutput& LMOutput::add_citation(std::vector<qorv_core::Chunk> citation) {
  return _add_output(LMOutputType::CITATION, as_data(std::move(citation)));
}
LMOutput& LMOutput::add_code_exec_result(CodeExecResult code_exec_result) {
  return add_one(*this, LMOutputType::CODE_EXEC_RESULT, std::move(code_exec_result));
}
LMOutput& LMOutput::add_code_exec_result(std::vector<CodeExecResult> code_exec_result) {
  return _add_output(LMOutputType::CODE_EXEC_RESULT, as_data(std::move(code_exec_result)));
}
LMOutput& LMOutput::add_mcp_call(MCPCall mcp_call) {
  return add_one(*this, LMOutputType::MCP_CALL, std::move(mcp_call));
}
LMOutput& LMOutput::add_mcp_call(std::vector<MCPCall> mcp_call) {
  return _add_output(LMOutputType::MCP_CALL, as_data(std::move(mcp_call)));
}

// Items are checked again even though their constructor did so, because type and output can be
// reassigned afterwards. The first failure throws, so later fields are not examined.
void LMOutput::validate() const {
  for (const auto& item : outputs) item.validate();
  if (token_usage) token_usage->validate();
  if (!finish_details.is_object()) {
    detail::throw_field_error("LMOutput", "finish_details",
                              "Input should be a valid dictionary, got " + py_repr(finish_details));
  }
  if (!metadata.is_object()) {
    detail::throw_field_error("LMOutput", "metadata",
                              "Input should be a valid dictionary, got " + py_repr(metadata));
  }
}

// Prints only the fields that carry something: an unset or zero duration and empty mappings are
// left out, while a token usage that is set is always shown. With nothing to show, the result is
// the one-line form.
std::string LMOutput::repr() const {
  std::vector<std::string> parts;
  if (!outputs.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (i) joined += ",\n        ";
      joined += outputs[i].repr();
    }
    parts.push_back("outputs=[\n        " + joined + "\n    ]");
  }
  if (token_usage) parts.push_back("token_usage=" + token_usage->str());
  if (duration && *duration != 0.0) parts.push_back("duration=" + qorv_core::py_str(*duration));
  // The object test keeps a field that was set to some other JSON value out of the printout;
  // validate() is what reports it.
  if (finish_details.is_object() && !finish_details.empty()) {
    parts.push_back("finish_details=" + py_repr(finish_details));
  }
  if (metadata.is_object() && !metadata.empty()) {
    parts.push_back("metadata=" + qorv_core::get_value_repr(metadata));
  }
  if (parts.empty()) return "LMOutput()";
  std::string out = "LMOutput(\n    ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",\n    ";
    out += parts[i];
  }
  return out + "\n)";
}

// A record is written as its plain mapping, without a mark of its C++ type. Reading that back
// gives the Json alternative, so such an item does not compare equal to the original.
Json output_data_to_json(const LMOutputData& data) {
  return std::visit(
      Overload{[](const std::string& s) { return Json(s); }, [](const Json& j) { return j; },
               [](const StructuredRecordPtr& r) { return r ? r->to_json() : Json(nullptr); },
               [](const AttachmentPtr& a) { return a ? a->to_json() : Json(nullptr); },
               [](const auto& record) { return Json(record); }},
      data);
}

LMOutputData output_data_from_json(std::string_view type, const Json& j) {
  auto is = [&](LMOutputType t) { return type == qorv_core::enum_text(t); };
  // A JSON string is kept as text whatever the item type, and for the text type nothing but a
  // string is accepted. This test comes first, so the record readers below never receive a string.
  if (is(LMOutputType::TEXT) || j.is_string()) {
    if (!j.is_string()) {
      throw qorv_core::ValueError("Input should be a valid string, got " + py_repr(j));
    }
    return j.get<std::string>();
  }
  if (is(LMOutputType::ATTACHMENT)) return detail::attachment_from_json(j);
  if (is(LMOutputType::TOOL_CALL)) return j.get<ToolCall>();
  if (is(LMOutputType::THINKING)) return j.get<Thinking>();
  if (is(LMOutputType::CITATION)) return j.get<qorv_core::Chunk>();
  if (is(LMOutputType::CODE_EXEC_RESULT)) return j.get<CodeExecResult>();
  if (is(LMOutputType::MCP_CALL)) return j.get<MCPCall>();
  // Structured and unknown types end here with the value unchanged. A value that is not a mapping
  // gets through this function but is refused when the LMOutputItem is constructed.
  return j;
}

void to_json(Json& j, const LMOutputItem& v) {
  j = Json{{"type", v.type}, {"output", output_data_to_json(v.output)}};
}

void to_json(Json& j, const LMOutput& v) {
  j = Json::object();
  Json outputs = Json::array();
  for (const auto& item : v.outputs) outputs.push_back(item);
  j["outputs"] = std::move(outputs);
  j["token_usage"] = v.token_usage;
  j["duration"] = v.duration;
  j["finish_details"] = v.finish_details;
  j["metadata"] = v.metadata;
}

// Fills a local output and assigns it at the end, so a failure on any field leaves v untouched,
// and fields absent from the mapping take their defaults instead of v's old values.
void from_json(const Json& j, LMOutput& v) {
  detail::require_mapping("LMOutput", j);
  LMOutput out;
  if (auto it = j.find("outputs"); it != j.end()) {
    // A missing key gives an empty list, but an explicit null is refused here, unlike for
    // token_usage and duration, where null means unset.
    if (!it->is_array()) {
      detail::throw_field_error("LMOutput", "outputs",
                                "Input should be a valid list, got " + py_repr(*it));
    }
    for (const auto& item : *it) out.outputs.push_back(LMOutputItem::from_json(item));
  }
  if (auto it = j.find("token_usage"); it != j.end() && !it->is_null()) {
    try {
      out.token_usage = it->get<TokenUsage>();
    } catch (const qorv_core::Exception& e) {
      detail::throw_field_error("LMOutput", "token_usage", e.message());
    }
  }
  if (auto it = j.find("duration"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) {
      detail::throw_field_error("LMOutput", "duration",
                                "Input should be a valid number, got " + py_repr(*it));
    }
    out.duration = it->get<double>();
  }
  detail::read_mapping("LMOutput", j, "finish_details", out.finish_details);
  detail::read_mapping("LMOutput", j, "metadata", out.metadata);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const LMOutputItem& v) {
  return os << v.repr();
}
std::ostream& operator<<(std::ostream& os, const LMOutput& v) {
  return os << v.repr();
}

// Can be called repeatedly: the first status and the first reason win. A call with an empty reason
// stores none, so a later call can still supply it.
void mark_usage_invalid(LMOutput& output, std::string_view reason) {
  static const std::string status_key(USAGE_STATUS_KEY);
  static const std::string reason_key(USAGE_INVALID_REASON_KEY);
  output.token_usage.reset();
  // Keys can only be set on an object, so any other metadata value is replaced and lost.
  if (!output.metadata.is_object()) output.metadata = qorv_core::Json::object();
  if (!output.metadata.contains(status_key)) output.metadata[status_key] = "invalid";
  if (!reason.empty() && !output.metadata.contains(reason_key)) {
    output.metadata[reason_key] = std::string(reason);
  }
}

// True only for the exact text "invalid". If another status was present before mark_usage_invalid
// ran, it was kept, and this returns false.
bool usage_marked_invalid(const LMOutput& output) {
  if (!output.metadata.is_object()) return false;
  const auto it = output.metadata.find(USAGE_STATUS_KEY);
  // The string test must come before get_ref, which throws when the stored value has a different
  // type.
  return it != output.metadata.end() && it->is_string() &&
         it->get_ref<const std::string&>() == "invalid";
}

// Compares member by member. Items go through LMOutputItem's operator, hence by content for
// records, and the same items in a different order are unequal.
bool LMOutput::operator==(const LMOutput&) const = default;

}  // namespace qorv_inference::schema
