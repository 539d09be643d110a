// A protobuf message and its JSON form as Json, converted field by field through reflection:
// protobuf's own JSON mapping with the fields' declared names, without writing text between.
//
//   qorv_core::Json json = qorv_clients::proto_to_json(chunk);  // any generated message
//   if (auto refusal = qorv_clients::proto_from_json(kwargs, request)) report(refusal->reason);
//
// proto_to_json gives what protobuf's printer gives with preserve_proto_field_names (fields
// in number order, those at their default left out unless they have presence, 64-bit
// integers as text, enumerations by name, bytes as base64, the well-known types in their
// own forms). proto_from_json takes what protobuf's parser takes with unknown fields refused
// (declared or camelCase names, numbers given as text, enumerations by name or number), and
// refuses what it refuses, naming the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"

namespace google::protobuf {
class Message;
class EnumDescriptor;
}

namespace qorv_clients {

// ValueError when the message has no JSON form (a Timestamp past year 9999, say).
qorv_core::Json proto_to_json(const google::protobuf::Message& message);
// The same, its texts moved out of `message` (what is left of it is only fit to be destroyed):
// an answer's text is then not copied on its way to the caller.
qorv_core::Json proto_to_json(google::protobuf::Message&& message);

struct ProtoJsonRefusal {
  enum class Kind {
    NOT_UTF8,      // a text (key or value) that is not UTF-8
    DOES_NOT_FIT,  // a field the message lacks, or a value its field cannot take
  };
  Kind kind = Kind::DOES_NOT_FIT;
  std::string reason;  // "messages[0].role: invalid value \"X\" for enum xai_api.MessageRole"
};

// Sets the fields of `json` (an object) on `message`, which is cleared first; none when every
// field fits. A null value leaves its field unset.
std::optional<ProtoJsonRefusal> proto_from_json(const qorv_core::Json& json,
                                                google::protobuf::Message& message);

// An enumeration's names and numbers read once from its descriptor, for a call's path: the
// generated `_Name` and `_Parse` look the descriptor up at every call. A number declared
// under several names has the first, as the descriptor gives it.
class EnumNames {
 public:
  explicit EnumNames(const google::protobuf::EnumDescriptor& type);
  // Null when no value has the number.
  const std::string* name(int number) const noexcept;
  // None when no value has the name.
  std::optional<int> number(std::string_view name) const noexcept;

 private:
  std::vector<std::pair<int, std::string>> values_;
};

}  // namespace qorv_clients
