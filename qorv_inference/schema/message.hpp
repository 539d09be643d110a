// Message: one turn of a conversation with a language model.
//
//   #include "qorv_inference/schema/attachment/attachment.hpp"
//   namespace qs = qorv_inference::schema;
//   qs::AttachmentPtr image = std::make_shared<const qs::attachment::Attachment>(
//       qs::attachment::Attachment::from_path("photo.png"));
//   std::vector<qs::Message> conversation = {
//       qs::Message::system("You are terse."),
//       qs::Message::user({std::string("What is in this image?"), image}),
//   };
#pragma once

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::schema {

// Either one content or a list of contents, as the factories accept them.
struct Contents {
  std::vector<MessageContent> items;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Contents> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::vector<MessageContent>> &&
           std::is_convertible_v<T, MessageContent>) Contents(T&& one)
      : Contents(std::in_place, MessageContent(std::forward<T>(one))) {}
  // Out of line: building the list copies every content kind (a tool call's Json arguments).
  Contents(std::in_place_t, MessageContent one);
  Contents(std::vector<MessageContent> list);
  Contents(std::initializer_list<MessageContent> list);
};

// Defines a message schema to be used as inputs for a language model.
struct Message {
  MessageRole role = MessageRole::USER;
  std::vector<MessageContent> contents{};
  // The caller's data: a mapping, never interpreted here.
  qorv_core::Json metadata = qorv_core::empty_json_object();

  // Create a system message.
  static Message system(Contents contents, std::optional<qorv_core::Json> metadata = std::nullopt);
  // Create a user message.
  static Message user(Contents contents, std::optional<qorv_core::Json> metadata = std::nullopt);
  // Create an assistant message.
  static Message assistant(Contents contents,
                           std::optional<qorv_core::Json> metadata = std::nullopt);
  // Create a message with the specified role. A null or empty metadata becomes a new empty
  // mapping.
  static Message _create_message(MessageRole role, Contents contents,
                                 std::optional<qorv_core::Json> metadata = std::nullopt);

  // ValueError naming the field when metadata is not a mapping.
  void validate() const;
  bool operator==(const Message& other) const;
  std::string repr() const;
  std::string str() const;
};

// A content as a mapping form value: a text as itself, records as their mappings.
qorv_core::Json content_to_json(const MessageContent& content);
// A text, or a mapping whose kind is inferred by the rules in docs/decisions.md.
MessageContent content_from_json(const qorv_core::Json& j);
std::string content_repr(const MessageContent& content);
// Attachments compare by kind and mapping form (or identity), the rest by value.
bool content_equal(const MessageContent& a, const MessageContent& b);

void to_json(qorv_core::Json& j, const Message& v);
// "role" and "contents" required; "contents" must be a list.
void from_json(const qorv_core::Json& j, Message& v);
std::ostream& operator<<(std::ostream& os, const Message& v);

}  // namespace qorv_inference::schema
