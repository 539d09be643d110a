// StreamBuffer: the block a streaming invoker is gathering (text, thinking, a tool call or
// citations) until the kind of content changes and it is flushed into the output.
//
//   qorv_inference::schema::StreamBuffer buffer;
//   buffer.type = qorv_inference::schema::StreamBufferType::TEXT;
//   buffer.text += piece;
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// The kinds of content a buffer accumulates; plain texts, not an enumeration.
struct StreamBufferType {
  StreamBufferType() = delete;
  static constexpr std::string_view CITATION = "citation";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOL_CALL = "tool_call";
};

struct StreamBuffer {
  // The id of the block being accumulated.
  std::string id{};
  // A StreamBufferType value, or empty before the first kind is chosen; not restricted.
  std::string type{};
  std::string text{};
  std::string thinking{};
  qorv_core::Json tool_call = qorv_core::empty_json_object();
  std::vector<qorv_core::Chunk> citations{};

  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const StreamBuffer&) const;
  std::string repr() const;
  std::string str() const;
};

void to_json(qorv_core::Json& j, const StreamBuffer& v);
// Each of "citations" is validated as a Chunk.
void from_json(const qorv_core::Json& j, StreamBuffer& v);
std::ostream& operator<<(std::ostream& os, const StreamBuffer& v);

}  // namespace qorv_inference::schema
