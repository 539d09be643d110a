/*
 * Prints, compares and converts to and from JSON the block that a streaming invoker gathers. Both
 * text forms draw on one field list, so they show the same fields in the same order. Reading is
 * lenient about missing keys but strict about shape, and the target changes only once the whole
 * mapping has been accepted.
 */
#include "qorv_inference/schema/stream_buffer.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {
detail::Printout fields(const StreamBuffer& v) {
  std::string citations = "[";
  for (std::size_t i = 0; i < v.citations.size(); ++i) {
    if (i) citations += ", ";
    citations += detail::chunk_repr(v.citations[i]);
  }
  citations += "]";
  detail::Printout p;
  p.add("id", py_repr(v.id)).add("type", py_repr(v.type)).add("text", py_repr(v.text));
  p.add("thinking", py_repr(v.thinking)).add("tool_call", py_repr(v.tool_call));
  p.add("citations", citations);
  return p;
}
}  // namespace

std::string StreamBuffer::repr() const {
  return fields(*this).repr("StreamBuffer");
}
std::string StreamBuffer::str() const {
  return fields(*this).str();
}

void to_json(Json& j, const StreamBuffer& v) {
  j = Json::object();
  j["id"] = v.id;
  j["type"] = v.type;
  j["text"] = v.text;
  j["thinking"] = v.thinking;
  j["tool_call"] = v.tool_call;
  j["citations"] = v.citations;
}

void from_json(const Json& j, StreamBuffer& v) {
  detail::require_mapping("StreamBuffer", j);
  // Fields are read into a fresh buffer, so an exception part way leaves v as it was and no old
  // content of v survives a successful read.
  StreamBuffer out;
  detail::read_text("StreamBuffer", j, "id", out.id);
  detail::read_text("StreamBuffer", j, "type", out.type);
  detail::read_text("StreamBuffer", j, "text", out.text);
  detail::read_text("StreamBuffer", j, "thinking", out.thinking);
  detail::read_mapping("StreamBuffer", j, "tool_call", out.tool_call);
  // A missing key leaves the list empty, but an explicit null is not an array and is refused.
  if (auto it = j.find("citations"); it != j.end()) {
    if (!it->is_array()) {
      detail::throw_field_error("StreamBuffer", "citations",
                                "Input should be a valid list, got " + py_repr(*it));
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      try {
        out.citations.push_back((*it)[i].get<qorv_core::Chunk>());
      } catch (const qorv_core::Exception& e) {
        // The index goes into the field name, so a bad third chunk is reported under
        // "citations.2".
        detail::throw_field_error("StreamBuffer", "citations." + std::to_string(i), e.message());
      }
    }
  }
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const StreamBuffer& v) {
  return os << v.str();
}

bool StreamBuffer::operator==(const StreamBuffer&) const = default;

}  // namespace qorv_inference::schema
