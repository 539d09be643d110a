/*
 * Builds the default state of each stream event kind, checks its type and value, and converts it
 * to and from JSON. Constructors set a default type and value. The JSON readers share one template
 * that lays the input over those defaults, parses the result as a plain Event and then runs the
 * kind's own validate(). Code, response and thinking events take their default type and their
 * admitted types from the same static tables, so the two cannot drift apart.
 */
#include "qorv_inference/schema/events.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

BlockEventTypes make_types(EventType base) {
  const std::string b(qorv_core::enum_text(base));
  return {b, b + std::string(qorv_core::enum_text(EventTypeSuffix::START)),
          b + std::string(qorv_core::enum_text(EventTypeSuffix::END))};
}

void check_text_value(std::string_view type_name, const qorv_core::Event& e) {
  if (!e.value.is_string()) {
    detail::throw_field_error(type_name, "value",
                              "Input should be a valid string, got " + py_repr(e.value));
  }
}

void check_block_type(std::string_view type_name, const qorv_core::Event& e,
                      const BlockEventTypes& types) {
  if (!types.admits(e.type)) {
    detail::throw_field_error(type_name, "type",
                              "Input should be " + py_repr(types.base) + ", " +
                                  py_repr(types.start) + " or " + py_repr(types.end) + ", got " +
                                  py_repr(e.type));
  }
}

// Reads the Event fields onto an instance that holds the kind's defaults.
template <typename E>
void read_event(const Json& j, E& v, bool value_required, std::string_view type_name) {
  detail::require_mapping(type_name, j);
  // Checked on the input itself, because the default instance below already has a value that would
  // hide a missing one.
  if (value_required && !j.contains("value")) {
    detail::throw_field_error(type_name, "value", "Field required");
  }
  E out;
  // Start from the defaults and let the input's keys overwrite them: for a CodeEvent, {"value":
  // "x"} replaces the text while the type stays the code base type. Unknown keys are copied too,
  // so Event's own reader decides what happens to them.
  Json merged = Json(static_cast<const qorv_core::Event&>(out));
  for (const auto& [k, value] : j.items()) merged[k] = value;
  static_cast<qorv_core::Event&>(out) = merged.get<qorv_core::Event>();
  // Resolved on E, so the kind's type and value rules apply here, which parsing as a plain Event
  // does not cover. The target is assigned last: when a check throws, v keeps its former content.
  out.validate();
  v = std::move(out);
}

}  // namespace

// Built on first call and kept for the rest of the program, so the returned reference stays valid
// and does not depend on static initialization order across translation units.
const BlockEventTypes& CodeEventType() {
  static const BlockEventTypes types = make_types(EventType::CODE);
  return types;
}
const BlockEventTypes& ResponseEventType() {
  static const BlockEventTypes types = make_types(EventType::RESPONSE);
  return types;
}
const BlockEventTypes& ThinkingEventType() {
  static const BlockEventTypes types = make_types(EventType::THINKING);
  return types;
}

// The value must start as an object, since validate() rejects any other kind of JSON value.
ActivityEvent::ActivityEvent() {
  value = Json::object();
  type = std::string(qorv_core::enum_text(EventType::ACTIVITY));
}

ActivityEvent ActivityEvent::from_activity(std::optional<std::string> id_,
                                           const std::optional<Activity>& activity) {
  ActivityEvent e;
  e.id = std::move(id_);
  e.value = activity ? activity->to_json() : Json::object();
  return e;
}

void ActivityEvent::validate() const {
  Event::validate();
  if (type != qorv_core::enum_text(EventType::ACTIVITY)) {
    detail::throw_field_error("ActivityEvent", "type",
                              "Input should be 'activity', got " + py_repr(type));
  }
  if (!value.is_object()) {
    detail::throw_field_error("ActivityEvent", "value",
                              "Input should be a valid dictionary, got " + py_repr(value));
  }
}

BlockBasedEvent::BlockBasedEvent() : BlockBasedEvent(std::string()) {}
// Leaves an empty text in value, which the content() factory then overwrites in place. The type
// must be the bare base type, because start() and end() append their suffix to it.
BlockBasedEvent::BlockBasedEvent(std::string default_type) {
  if (!value.is_string() || !value.get_ref<const std::string&>().empty()) value = "";
  type = std::move(default_type);
}

void BlockBasedEvent::validate() const {
  Event::validate();
  check_text_value("BlockBasedEvent", *this);
}

CodeEvent::CodeEvent() : BlockBasedEvent(CodeEventType().base) {}
// Calls Event::validate() directly instead of the BlockBasedEvent version, so a value error names
// CodeEvent; the type check comes last. The response and thinking events follow the same pattern.
void CodeEvent::validate() const {
  Event::validate();
  check_text_value("CodeEvent", *this);
  check_block_type("CodeEvent", *this, CodeEventType());
}

ResponseEvent::ResponseEvent() : BlockBasedEvent(ResponseEventType().base) {}
void ResponseEvent::validate() const {
  Event::validate();
  check_text_value("ResponseEvent", *this);
  check_block_type("ResponseEvent", *this, ResponseEventType());
}

ThinkingEvent::ThinkingEvent() : BlockBasedEvent(ThinkingEventType().base) {}
void ThinkingEvent::validate() const {
  Event::validate();
  check_text_value("ThinkingEvent", *this);
  check_block_type("ThinkingEvent", *this, ThinkingEventType());
}

void to_json(Json& j, const ActivityEvent& v) {
  j = Json(static_cast<const qorv_core::Event&>(v));
}
void from_json(const Json& j, ActivityEvent& v) {
  read_event(j, v, true, "ActivityEvent");
}
void to_json(Json& j, const BlockBasedEvent& v) {
  j = Json(static_cast<const qorv_core::Event&>(v));
}
void from_json(const Json& j, BlockBasedEvent& v) {
  read_event(j, v, false, "BlockBasedEvent");
}
void to_json(Json& j, const CodeEvent& v) {
  j = Json(static_cast<const qorv_core::Event&>(v));
}
void from_json(const Json& j, CodeEvent& v) {
  read_event(j, v, false, "CodeEvent");
}
void to_json(Json& j, const ResponseEvent& v) {
  j = Json(static_cast<const qorv_core::Event&>(v));
}
void from_json(const Json& j, ResponseEvent& v) {
  read_event(j, v, false, "ResponseEvent");
}
void to_json(Json& j, const ThinkingEvent& v) {
  j = Json(static_cast<const qorv_core::Event&>(v));
}
void from_json(const Json& j, ThinkingEvent& v) {
  read_event(j, v, false, "ThinkingEvent");
}

}  // namespace qorv_inference::schema
