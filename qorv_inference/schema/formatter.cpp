/*
 * Rewrites a message history by putting configured text around the string contents of user and
 * assistant messages, and gives the formatter its JSON and printed forms. format_history picks a
 * path by role, and both role-specific methods hand their own prefix and suffix to one shared
 * wrapping helper. The input history is never modified, so formatting an already formatted list
 * adds the affixes a second time.
 */
#include "qorv_inference/schema/formatter.hpp"

#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

// Wraps each string item separately, not the message as a whole: with prefix "User: " and no
// suffix, {"a", "b"} becomes {"User: a", "User: b"}, and an empty string becomes "User: ". Items
// of other kinds are copied unchanged, and order and count are kept.
std::vector<MessageContent> wrap_texts(const std::vector<MessageContent>& contents,
                                       const std::string& prefix, const std::string& suffix) {
  std::vector<MessageContent> out;
  out.reserve(contents.size());
  for (const auto& content : contents) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      out.emplace_back(prefix + *text + suffix);
    } else {
      out.push_back(content);
    }
  }
  return out;
}

// Shared by repr() and str(), so both show the same fields in the same order; a new field has to
// be added here as well as in both JSON functions.
detail::Printout fields(const HistoryFormatter& v) {
  detail::Printout p;
  p.add("prefix_user_message", py_repr(v.prefix_user_message));
  p.add("suffix_user_message", py_repr(v.suffix_user_message));
  p.add("prefix_assistant_message", py_repr(v.prefix_assistant_message));
  p.add("suffix_assistant_message", py_repr(v.suffix_assistant_message));
  return p;
}

}  // namespace

std::vector<Message> HistoryFormatter::format_history(const std::vector<Message>& history) const {
  std::vector<Message> out;
  out.reserve(history.size());
  for (const auto& message : history) {
    if (message.role == MessageRole::USER) {
      out.push_back(_format_user_message(message.contents));
    } else if (message.role == MessageRole::ASSISTANT) {
      out.push_back(_format_assistant_message(message.contents));
    } else {
      out.push_back(message);
    }
  }
  return out;
}

Message HistoryFormatter::_format_user_message(const std::vector<MessageContent>& contents) const {
  return Message::user(wrap_texts(contents, prefix_user_message, suffix_user_message));
}

Message HistoryFormatter::_format_assistant_message(
    const std::vector<MessageContent>& contents) const {
  return Message::assistant(
      wrap_texts(contents, prefix_assistant_message, suffix_assistant_message));
}

std::string HistoryFormatter::repr() const {
  return fields(*this).repr("HistoryFormatter");
}
std::string HistoryFormatter::str() const {
  return fields(*this).str();
}

void to_json(Json& j, const HistoryFormatter& v) {
  j = Json{{"prefix_user_message", v.prefix_user_message},
           {"suffix_user_message", v.suffix_user_message},
           {"prefix_assistant_message", v.prefix_assistant_message},
           {"suffix_assistant_message", v.suffix_assistant_message}};
}

// Reads into a fresh formatter and assigns it at the end, so an error leaves v as it was, and on
// success none of v's earlier prefixes or suffixes survive.
void from_json(const Json& j, HistoryFormatter& v) {
  detail::require_mapping("HistoryFormatter", j);
  HistoryFormatter out;
  detail::read_text("HistoryFormatter", j, "prefix_user_message", out.prefix_user_message);
  detail::read_text("HistoryFormatter", j, "suffix_user_message", out.suffix_user_message);
  detail::read_text("HistoryFormatter", j, "prefix_assistant_message",
                    out.prefix_assistant_message);
  detail::read_text("HistoryFormatter", j, "suffix_assistant_message",
                    out.suffix_assistant_message);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const HistoryFormatter& v) {
  return os << v.str();
}

}  // namespace qorv_inference::schema
