// The shared string enumerations of the data model, and the string-enumeration facility.
//
//   using qorv_inference::schema::MessageRole;
//   auto role = qorv_core::enum_from_string<MessageRole>("user");   // MessageRole::USER
//   role == "user";                                                 // a member is its value
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "qorv_core/string_enum.hpp"

namespace qorv_inference::schema {

QORV_STRING_ENUM(AttachmentType, AUDIO, "audio", DOCUMENT, "document", IMAGE, "image", VIDEO,
                 "video");

QORV_STRING_ENUM(BatchStatus, IN_PROGRESS, "in_progress", FINISHED, "finished", FAILED, "failed",
                 CANCELING, "canceling", EXPIRED, "expired", UNKNOWN, "unknown");

QORV_STRING_ENUM(NativeToolType, CODE_INTERPRETER, "code_interpreter", DATA_STORE, "data_store",
                 IMAGE_GENERATION, "image_generation", MCP_CONNECTOR, "mcp_connector", MCP_SERVER,
                 "mcp_server", SKILL, "skill", WEB_SEARCH, "web_search");

QORV_STRING_ENUM(LMOutputType, TEXT, "text", STRUCTURED, "structured", ATTACHMENT, "attachment",
                 TOOL_CALL, "tool_call", THINKING, "thinking", CITATION, "citation",
                 CODE_EXEC_RESULT, "code_exec_result", MCP_CALL, "mcp_call");

// NOUL: a true/false question (Bernoulli), not "null".
QORV_STRING_ENUM(DMQuestionType, NOUL, "noul", CHOICE, "choice", SCORE, "score");

QORV_STRING_ENUM(InputTransformerType, FILTER_EMPTY, "filter_empty", IDENTITY, "identity");

QORV_STRING_ENUM(OutputTransformerType, EVENT_FILTER, "event_filter", IDENTITY, "identity", JSON,
                 "json", THINK_TAG, "think_tag", VALIDATION, "validation");

QORV_STRING_ENUM(ValidationOutputMode, ALL, "all", ANY, "any");

QORV_STRING_ENUM(OperationType, BATCH, "batch", DATA_STORE, "data_store", FILE, "file", SKILL,
                 "skill");

QORV_STRING_ENUM(ActivityType, FIND_IN_PAGE, "find_in_page", MCP_CALL, "mcp_call", MCP_LIST_TOOLS,
                 "mcp_list_tools", OPEN_PAGE, "open_page", SEARCH, "search", WEB_SEARCH,
                 "web_search");

QORV_STRING_ENUM(MessageRole, SYSTEM, "system", USER, "user", ASSISTANT, "assistant");

QORV_STRING_ENUM(VectorFuserType, AVERAGE, "average", SUM, "sum");

// The one enumeration whose values are the upper-case names.
QORV_STRING_ENUM(TruncateSide, RIGHT, "RIGHT", LEFT, "LEFT");

QORV_STRING_ENUM(JinjaEnvType, JINJA_DEFAULT, "jinja_default", RESTRICTED, "restricted");

// Not part of the data model's export list.
QORV_STRING_ENUM(WebSearchKey, PATTERN, "pattern", QUERY, "query", SOURCES, "sources", TYPE,
                 "type", URL, "url");

QORV_STRING_ENUM(ClientLifecycle, EPHEMERAL, "ephemeral", PERSISTENT, "persistent");

// A member is its value: it compares equal to its text in both directions, and members of
// different enumerations with the same value are equal. Found by argument-dependent lookup
// for the enumerations of this namespace.
template <typename E>
  requires qorv_core::is_string_enum_v<E>
constexpr bool operator==(E member, std::string_view text) {
  return qorv_core::enum_text(member) == text;
}

template <typename A, typename B>
  requires(qorv_core::is_string_enum_v<A> && qorv_core::is_string_enum_v<B> &&
           !std::is_same_v<A, B>)
constexpr bool operator==(A a, B b) {
  return qorv_core::enum_text(a) == qorv_core::enum_text(b);
}

// Transparent hash and equality so a set or map keyed by members is searched with the
// value text (and the other way round): a member and its text are the same key.
struct EnumTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
  template <typename E>
    requires qorv_core::is_string_enum_v<E>
  std::size_t operator()(E member) const noexcept {
    return (*this)(qorv_core::enum_text(member));
  }
};

struct EnumTextEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text_of(a) == text_of(b);
  }

 private:
  static std::string_view text_of(std::string_view text) { return text; }
  template <typename E>
    requires qorv_core::is_string_enum_v<E>
  static std::string_view text_of(E member) {
    return qorv_core::enum_text(member);
  }
};

// Ordering by value text, for ordered sets and maps searched with text.
struct EnumTextLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text_of(a) < text_of(b);
  }

 private:
  static std::string_view text_of(std::string_view text) { return text; }
  template <typename E>
    requires qorv_core::is_string_enum_v<E>
  static std::string_view text_of(E member) {
    return qorv_core::enum_text(member);
  }
};

}  // namespace qorv_inference::schema
