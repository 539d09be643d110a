// HistoryFormatter: wraps each text content of the user and assistant messages of a history
// in configured prefixes and suffixes.
//
//   namespace schema = qorv_inference::schema;
//   schema::HistoryFormatter f{.prefix_user_message = "User: ", .prefix_assistant_message = "AI: "};
//   std::vector<schema::Message> formatted = f.format_history(history);
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::schema {

struct HistoryFormatter {
  std::string prefix_user_message{};
  std::string suffix_user_message{};
  std::string prefix_assistant_message{};
  std::string suffix_assistant_message{};

  // A new list of the same length; user and assistant messages are rebuilt (without their
  // metadata), system messages are taken as they are.
  std::vector<Message> format_history(const std::vector<Message>& history) const;
  Message _format_user_message(const std::vector<MessageContent>& contents) const;
  Message _format_assistant_message(const std::vector<MessageContent>& contents) const;

  bool operator==(const HistoryFormatter&) const = default;
  std::string repr() const;
  std::string str() const;
};

void to_json(qorv_core::Json& j, const HistoryFormatter& v);
void from_json(const qorv_core::Json& j, HistoryFormatter& v);
std::ostream& operator<<(std::ostream& os, const HistoryFormatter& v);

}  // namespace qorv_inference::schema
