/*
 * Adds up the chunks of a streamed chat answer and turns chat messages into JSON and back.
 * Addition works on a copy of the left operand, so a caller can fold a stream into one running
 * total. Tool-call fragments gather in `tool_call_chunks` during that fold, and
 * read_tool_call_chunks turns them into whole calls, so it belongs after the last chunk. The JSON
 * form carries a "type" tag, by which message_from_json picks the kind to build.
 */
#include "qorv_inference/utils/langchain_chat_model.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/overload.hpp"

namespace qorv_inference::utils::langchain {

using qorv_core::Json;

// Named, not anonymous: the unity build joins this file with others.
namespace chat_model_impl {

// Each key is tested before it is read, because indexing a const Json cannot add a missing key.
bool is_text_part(const Json& part) {
  // A "type" of any kind is read: only the text "text" marks a text part.
  return part.is_object() && part.contains("type") && part["type"] == "text" &&
         part.contains("text") && part["text"].is_string();
}

// Brings either form of content to a list so that operator+ can append part by part. An empty text
// gives no parts, so an empty chunk leaves no blank text part behind; a lone object becomes a list
// of one.
Json as_parts(const Json& content) {
  if (content.is_array()) return content;
  if (content.is_string()) {
    return content.get_ref<const std::string&>().empty() ? Json::array() : text_parts(content);
  }
  return content.is_null() ? Json::array() : Json::array({content});
}

// Numbers summed, mappings summed per key, anything else: the later value.
Json sum_usage(const Json& left, const Json& right) {
  // Two integers stay an integer (10 + 5 gives 15); a mixed pair falls through to the double sum
  // below (10 + 0.5 gives 10.5).
  if (left.is_number_integer() && right.is_number_integer()) {
    return left.get<std::int64_t>() + right.get<std::int64_t>();
  }
  if (left.is_number() && right.is_number()) return left.get<double>() + right.get<double>();
  if (left.is_object() && right.is_object()) {
    Json out = left;
    for (auto it = right.begin(); it != right.end(); ++it) {
      // Recursion sums nested details too: {"a": 1, "d": {"x": 2}} plus {"d": {"x": 3}} gives
      // {"a": 1, "d": {"x": 5}}.
      out[it.key()] = out.contains(it.key()) ? sum_usage(out[it.key()], *it) : *it;
    }
    return out;
  }
  return right.is_null() ? left : right;
}

}  // namespace chat_model_impl

Json text_parts(std::string text) {
  return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
}

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const Json& part : content) {
    if (chat_model_impl::is_text_part(part)) out += part["text"].get_ref<const std::string&>();
  }
  return out;
}

AIMessage AIMessage::operator+(const AIMessage& other) const {
  using namespace chat_model_impl;
  AIMessage out = *this;
  // Only two plain texts stay a text. If either side is a list the result is a list, with the
  // other side's text as a part of it.
  if (content.is_string() && other.content.is_string()) {
    out.content = content.get<std::string>() + other.content.get<std::string>();
  } else {
    Json parts = as_parts(content);
    for (const Json& part : as_parts(other.content)) {
      // Only the last part can take more text, which keeps the order: text "a", an image, then
      // text "b" stay three parts, while "a" followed by "b" becomes "ab".
      if (is_text_part(part) && !parts.empty() && is_text_part(parts.back())) {
        parts.back()["text"] = parts.back()["text"].get<std::string>() + part["text"].get<std::string>();
      } else {
        parts.push_back(part);
      }
    }
    out.content = std::move(parts);
  }
  // Whole calls are not matched by id or index, so adding a message that repeats a call lists it
  // twice.
  for (const Json& call : other.tool_calls) out.tool_calls.push_back(call);
  for (const Json& fragment : other.tool_call_chunks) {
    // Points into `out.tool_call_chunks`, so nothing may be appended there while it is in use; the
    // append below is followed at once by `continue`. A fragment with no index, or a null one,
    // matches nothing and becomes its own entry.
    Json* same = nullptr;
    if (fragment.contains("index") && !fragment["index"].is_null()) {
      for (Json& existing : out.tool_call_chunks) {
        if (existing.contains("index") && existing["index"] == fragment["index"]) same = &existing;
      }
    }
    if (same == nullptr) {
      out.tool_call_chunks.push_back(fragment);
      continue;
    }
    for (const char* field : {"id", "name"}) {
      const bool missing = !same->contains(field) || (*same)[field].is_null() ||
                           ((*same)[field].is_string() && (*same)[field].get<std::string>().empty());
      // A value already held is kept; a later fragment only fills an id or name that is absent,
      // null or empty.
      if (missing && fragment.contains(field)) (*same)[field] = fragment[field];
    }
    // Arguments that are not a text count as empty. Pieces are joined unparsed, as one alone need
    // not be valid JSON: {"a" followed by :1} gives {"a":1}.
    const std::string args = fragment.contains("args") && fragment["args"].is_string()
                                 ? fragment["args"].get<std::string>()
                                 : "";
    const std::string before = same->contains("args") && (*same)["args"].is_string()
                                   ? (*same)["args"].get<std::string>()
                                   : "";
    (*same)["args"] = before + args;
  }
  if (!usage_metadata) {
    out.usage_metadata = other.usage_metadata;
  } else if (other.usage_metadata) {
    out.usage_metadata = sum_usage(*usage_metadata, *other.usage_metadata);
  }
  for (auto it = other.response_metadata.begin(); it != other.response_metadata.end(); ++it) {
    // A null is stored only under a new key, so a "finish_reason" of "stop" survives a later chunk
    // that carries null.
    if (!it->is_null() || !out.response_metadata.contains(it.key())) {
      out.response_metadata[it.key()] = *it;
    }
  }
  return out;
}

// Takes each entry as complete, so calling it midway through a stream would turn half an argument
// text into a call. Because the fragments are cleared, a second call adds nothing.
void AIMessage::read_tool_call_chunks() {
  for (const Json& fragment : tool_call_chunks) {
    Json call = Json::object();
    call["id"] = fragment.contains("id") && fragment["id"].is_string() ? fragment["id"] : Json("");
    call["name"] =
        fragment.contains("name") && fragment["name"].is_string() ? fragment["name"] : Json("");
    std::string args = fragment.contains("args") && fragment["args"].is_string()
                           ? fragment["args"].get<std::string>()
                           : "";
    // The arguments stay a JSON text here; nothing checks that they parse.
    call["args"] = args.empty() ? std::string("{}") : std::move(args);
    tool_calls.push_back(std::move(call));
  }
  tool_call_chunks = Json::array();
}

Json ai_message_to_json(const AIMessage& m) {
  Json out = Json::object();
  out["type"] = "ai";
  out["content"] = m.content;
  out["tool_calls"] = m.tool_calls;
  if (!m.tool_call_chunks.empty()) out["tool_call_chunks"] = m.tool_call_chunks;
  // Absent usage is written as null, which ai_message_from_json reads back as none.
  out["usage_metadata"] = m.usage_metadata ? *m.usage_metadata : Json(nullptr);
  out["response_metadata"] = m.response_metadata;
  return out;
}

AIMessage ai_message_from_json(const Json& data) {
  AIMessage m;
  m.content = data.value("content", Json(""));
  m.tool_calls = data.value("tool_calls", Json::array());
  m.tool_call_chunks = data.value("tool_call_chunks", Json::array());
  if (auto it = data.find("usage_metadata"); it != data.end() && !it->is_null()) {
    m.usage_metadata = *it;
  }
  m.response_metadata = data.value("response_metadata", Json::object());
  return m;
}

Json message_to_json(const BaseMessage& message) {
  // std::visit needs one return type from all the lambdas, and a new kind in BaseMessage needs its
  // own lambda here as well as a branch in message_from_json.
  return std::visit(
      qorv_core::Overload{
          [](const SystemMessage& m) { return Json{{"type", "system"}, {"content", m.content}}; },
          [](const HumanMessage& m) { return Json{{"type", "human"}, {"content", m.content}}; },
          [](const AIMessage& m) { return ai_message_to_json(m); },
          [](const ToolMessage& m) {
            return Json{{"type", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id}};
          }},
      message);
}

BaseMessage message_from_json(const Json& data) {
  // A missing "type" reads as an empty text, matches no kind and ends in the ValueError.
  const std::string type = data.value("type", std::string());
  if (type == "system") return SystemMessage{data.value("content", Json::array())};
  if (type == "human") return HumanMessage{data.value("content", Json::array())};
  if (type == "ai") return ai_message_from_json(data);
  if (type == "tool") {
    return ToolMessage{data.value("content", Json("")), data.value("tool_call_id", std::string())};
  }
  throw qorv_core::ValueError("Unknown LangChain message type: '" + type + "'.");
}

qorv_core::Task<std::optional<AIMessage>> ChunkListStream::next() {
  // The position stays at the end once reached, so further calls keep answering none.
  if (at_ >= chunks_.size()) co_return std::nullopt;
  co_return chunks_[at_++];
}

}  // namespace qorv_inference::utils::langchain
