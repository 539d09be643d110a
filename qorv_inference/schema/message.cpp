/*
 * Builds, checks, compares, prints and serializes conversation messages, and turns each form of
 * LMInput into a list of them. The role factories all go through _create_message, which validates
 * before returning. Each content is handled as a variant by the content_ functions, which the
 * Message methods call once per element. Reading JSON has no type tag to go by, so
 * content_from_json tells the records apart by the keys present.
 */
#include "qorv_inference/schema/message.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/overload.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/lm_input.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

using qorv_core::Overload;

bool has(const Json& j, const char* key) {
  return j.contains(key);
}

// The switch has no default, so compilers that check enum switches can point out an enumerator
// added later. A value outside the three would print with an empty name.
std::string enum_member_repr(MessageRole role) {
  std::string name;
  switch (role) {
    case MessageRole::SYSTEM:
      name = "SYSTEM";
      break;
    case MessageRole::USER:
      name = "USER";
      break;
    case MessageRole::ASSISTANT:
      name = "ASSISTANT";
      break;
  }
  return "<MessageRole." + name + ": " + py_repr(to_string(role)) + ">";
}

std::string contents_repr(const std::vector<MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) out += ", ";
    out += content_repr(contents[i]);
  }
  return out + "]";
}

// Both repr() and str() start from this one list, which keeps their fields and order the same.
detail::Printout message_fields(const Message& m) {
  detail::Printout p;
  p.add("role", enum_member_repr(m.role));
  p.add("contents", contents_repr(m.contents));
  p.add("metadata", py_repr(m.metadata));
  return p;
}

}  // namespace

Message Message::_create_message(MessageRole role, Contents contents,
                                 std::optional<Json> metadata) {
  Message m;
  m.role = role;
  m.contents = std::move(contents.items);
  // Missing, null and empty metadata all keep the member's default. An empty array therefore
  // counts as no metadata, while a non-empty array is stored and then refused by validate().
  if (metadata && !metadata->is_null() && !metadata->empty()) m.metadata = std::move(*metadata);
  m.validate();
  return m;
}

// Not `items{std::move(one)}`: a braced list copies its element, text and all.
Contents::Contents(std::in_place_t, MessageContent one) {
  items.reserve(1);
  items.push_back(std::move(one));
}

Contents::Contents(std::vector<MessageContent> list) : items(std::move(list)) {}

Contents::Contents(std::initializer_list<MessageContent> list) : items(list) {}

Message Message::system(Contents contents, std::optional<Json> metadata) {
  return _create_message(MessageRole::SYSTEM, std::move(contents), std::move(metadata));
}
Message Message::user(Contents contents, std::optional<Json> metadata) {
  return _create_message(MessageRole::USER, std::move(contents), std::move(metadata));
}
Message Message::assistant(Contents contents, std::optional<Json> metadata) {
  return _create_message(MessageRole::ASSISTANT, std::move(contents), std::move(metadata));
}

// Checks the metadata, null attachments and tool calls; the other contents are not examined here.
// The index goes into the field name, so a null attachment in third place is reported as
// "contents.2".
void Message::validate() const {
  if (!metadata.is_object()) {
    detail::throw_field_error("Message", "metadata",
                              "Input should be a valid dictionary, got " + py_repr(metadata));
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (const auto* a = std::get_if<AttachmentPtr>(&contents[i]); a && !*a) {
      detail::throw_field_error("Message", "contents." + std::to_string(i),
                                "an attachment content must not be null");
    }
    if (const auto* c = std::get_if<ToolCall>(&contents[i])) c->validate();
  }
}

bool Message::operator==(const Message& other) const {
  // Comparing the sizes first is what allows the loop to index both lists with the same i.
  if (role != other.role || metadata != other.metadata || contents.size() != other.contents.size())
    return false;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // Goes through content_equal because the vector's own comparison would compare attachment
    // pointers by address.
    if (!content_equal(contents[i], other.contents[i])) return false;
  }
  return true;
}

std::string Message::repr() const {
  return message_fields(*this).repr("Message");
}
std::string Message::str() const {
  return message_fields(*this).str();
}

Json content_to_json(const MessageContent& content) {
  return std::visit(
      Overload{[](const std::string& s) { return Json(s); },
               [](const AttachmentPtr& a) { return a ? a->to_json() : Json(nullptr); },
               [](const auto& record) { return Json(record); }},
      content);
}

// The order of the tests decides where keys overlap. A mapping with name, args and output becomes
// a ToolCall, while one with name and output but no args becomes a ToolResult. Only the presence
// of a key counts, so a null value still matches.
MessageContent content_from_json(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object()) {
    throw qorv_core::ValueError("Input should be a text or a mapping of a content record, got " +
                                py_repr(j));
  }
  if (has(j, "name") && has(j, "args")) return j.get<ToolCall>();
  if (has(j, "output")) return j.get<ToolResult>();
  // An id alone does not make an attachment, it needs a provider beside it; any one of the other
  // four keys is enough.
  if ((has(j, "id") && has(j, "provider")) || has(j, "filename") || has(j, "mime_type") ||
      has(j, "extension") || has(j, "url")) {
    return detail::attachment_from_json(j);
  }
  // Whatever matched no test above is read as Thinking, so an unfamiliar mapping is left to that
  // reader to accept or reject.
  return j.get<Thinking>();
}

std::string content_repr(const MessageContent& content) {
  return std::visit(Overload{[](const std::string& s) { return py_repr(s); },
                             [](const AttachmentPtr& a) { return detail::attachment_repr(a); },
                             [](const auto& record) { return record.repr(); }},
                    content);
}

bool content_equal(const MessageContent& a, const MessageContent& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<AttachmentPtr>(&a)) {
    return detail::attachment_equal(*x, std::get<AttachmentPtr>(b));
  }
  return a == b;
}

void to_json(Json& j, const Message& v) {
  j = Json::object();
  j["role"] = v.role;
  Json contents = Json::array();
  for (const auto& c : v.contents) contents.push_back(content_to_json(c));
  j["contents"] = std::move(contents);
  j["metadata"] = v.metadata;
}

// Role and contents are required, and metadata is read last. The result is built aside and moved
// into v at the end, so an exception leaves v as it was.
void from_json(const Json& j, Message& v) {
  detail::require_mapping("Message", j);
  Message out;
  auto role = j.find("role");
  if (role == j.end()) detail::throw_field_error("Message", "role", "Field required");
  try {
    out.role = role->get<MessageRole>();
  } catch (const qorv_core::Exception& e) {
    detail::throw_field_error("Message", "role", e.message());
  }
  auto contents = j.find("contents");
  if (contents == j.end()) detail::throw_field_error("Message", "contents", "Field required");
  if (!contents->is_array()) {
    detail::throw_field_error("Message", "contents",
                              "Input should be a valid list, got " + py_repr(*contents));
  }
  for (std::size_t i = 0; i < contents->size(); ++i) {
    try {
      out.contents.push_back(content_from_json((*contents)[i]));
    } catch (const qorv_core::Exception& e) {
      // Adds the position to the nested error: a bad second element is reported under
      // "contents.1".
      detail::throw_field_error("Message", "contents." + std::to_string(i), e.message());
    }
  }
  detail::read_mapping("Message", j, "metadata", out.metadata);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const Message& v) {
  return os << v.str();
}

// A conversation is copied as it stands, without validation, and may be empty. The other two forms
// always give exactly one user message, built by Message::user and therefore validated: three
// contents become one message with three parts, not three messages, and an empty contents list
// becomes one message without contents.
std::vector<Message> to_messages(const LMInput& input) {
  if (const auto* messages = std::get_if<std::vector<Message>>(&input)) return *messages;
  if (const auto* contents = std::get_if<std::vector<MessageContent>>(&input)) {
    return {Message::user(*contents)};
  }
  return {Message::user(std::get<std::string>(input))};
}

}  // namespace qorv_inference::schema
