// Stream events: the start, content and end events of response, thinking and code blocks,
// and activity events, as the core library's Event records.
//
//   co_await emitter.emit(qorv_inference::schema::ResponseEvent::start(block_id));
//   co_await emitter.emit(qorv_inference::schema::ResponseEvent::content(block_id, piece));
//   co_await emitter.emit(qorv_inference::schema::ResponseEvent::end(block_id));
//   co_await emitter.emit(qorv_inference::schema::ActivityEvent::from_activity(id, activity));
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/activity.hpp"

namespace qorv_inference::schema {

using qorv_core::EventType;
using qorv_core::EventTypeSuffix;

// The three type values of a block kind: the base type, with "_start", with "_end".
struct BlockEventTypes {
  std::string base, start, end;
  bool admits(std::string_view type) const { return type == base || type == start || type == end; }
};
const BlockEventTypes& CodeEventType();
const BlockEventTypes& ResponseEventType();
const BlockEventTypes& ThinkingEventType();

// An event for a model-triggered activity; `value` is a mapping.
struct ActivityEvent : qorv_core::Event {
  ActivityEvent();
  // `value` is the activity's mapping form, or a new empty mapping.
  static ActivityEvent from_activity(std::optional<std::string> id_ = std::nullopt,
                                     const std::optional<Activity>& activity = std::nullopt);
  // ValueError when `type` is not "activity" or `value` is not a mapping.
  void validate() const;
};

// Factories shared by the block events; each returns an instance of Self.
template <typename Self>
struct BlockEventFactories {
  static Self start(std::optional<std::string> id_ = std::nullopt) {
    Self e;
    e.id = std::move(id_);
    e.type += qorv_core::enum_text(EventTypeSuffix::START);
    return e;
  }
  static Self content(std::optional<std::string> id_ = std::nullopt, std::string value = "") {
    Self e;
    e.id = std::move(id_);
    // Into the default text in place: no second text made and thrown away per delta.
    if (e.value.is_string()) {
      e.value.template get_ref<std::string&>() = std::move(value);
    } else {
      e.value = std::move(value);
    }
    return e;
  }
  static Self end(std::optional<std::string> id_ = std::nullopt) {
    Self e;
    e.id = std::move(id_);
    e.type += qorv_core::enum_text(EventTypeSuffix::END);
    return e;
  }
};

// The common base of events bounded by start and end events; `value` is text.
struct BlockBasedEvent : qorv_core::Event, BlockEventFactories<BlockBasedEvent> {
  BlockBasedEvent();
  // ValueError when `value` is not text (and, in subclasses, `type` is not admitted).
  void validate() const;

 protected:
  explicit BlockBasedEvent(std::string default_type);
};

// Model-generated code to be executed.
struct CodeEvent : BlockBasedEvent, BlockEventFactories<CodeEvent> {
  using BlockEventFactories<CodeEvent>::start;
  using BlockEventFactories<CodeEvent>::content;
  using BlockEventFactories<CodeEvent>::end;
  CodeEvent();
  void validate() const;
};

// Model-generated response text.
struct ResponseEvent : BlockBasedEvent, BlockEventFactories<ResponseEvent> {
  using BlockEventFactories<ResponseEvent>::start;
  using BlockEventFactories<ResponseEvent>::content;
  using BlockEventFactories<ResponseEvent>::end;
  ResponseEvent();
  void validate() const;
};

// Model-generated thinking.
struct ThinkingEvent : BlockBasedEvent, BlockEventFactories<ThinkingEvent> {
  using BlockEventFactories<ThinkingEvent>::start;
  using BlockEventFactories<ThinkingEvent>::content;
  using BlockEventFactories<ThinkingEvent>::end;
  ThinkingEvent();
  void validate() const;
};

// The mapping form is the Event's; reading one validates the kind's `type` and `value`
// ("value" is required for an ActivityEvent).
void to_json(qorv_core::Json& j, const ActivityEvent& v);
void from_json(const qorv_core::Json& j, ActivityEvent& v);
void to_json(qorv_core::Json& j, const BlockBasedEvent& v);
void from_json(const qorv_core::Json& j, BlockBasedEvent& v);
void to_json(qorv_core::Json& j, const CodeEvent& v);
void from_json(const qorv_core::Json& j, CodeEvent& v);
void to_json(qorv_core::Json& j, const ResponseEvent& v);
void from_json(const qorv_core::Json& j, ResponseEvent& v);
void to_json(qorv_core::Json& j, const ThinkingEvent& v);
void from_json(const qorv_core::Json& j, ThinkingEvent& v);

}  // namespace qorv_inference::schema
