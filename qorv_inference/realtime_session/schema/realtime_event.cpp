#include "qorv_inference/realtime_session/schema/realtime_event.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::realtime_session::schema {

namespace {

qorv_core::Json checked_metadata(qorv_core::Json metadata) {
  if (metadata.is_null()) return qorv_core::Json::object();
  if (!metadata.is_object()) {
    throw qorv_core::ValueError("metadata must be a mapping with text keys, got " +
                                std::string(metadata.type_name()) + ".");
  }
  return metadata;
}

// The named constructors never store a mapping handed in empty: each record gets its own.
qorv_core::Json own_metadata(qorv_core::Json metadata) {
  if (metadata.is_null() || metadata.empty()) return qorv_core::Json::object();
  return checked_metadata(std::move(metadata));
}

}  // namespace

RealtimeEvent::RealtimeEvent(RealtimeEventType type, RealtimeData data, RealtimeDataType data_type,
                             qorv_core::Json metadata)
    : type(type),
      data(std::move(data)),
      data_type(data_type),
      metadata(checked_metadata(std::move(metadata))) {}

RealtimeEvent::RealtimeEvent(std::string_view type, RealtimeData data, std::string_view data_type,
                             qorv_core::Json metadata)
    : RealtimeEvent(qorv_core::enum_from_string<RealtimeEventType>(type), std::move(data),
                    qorv_core::enum_from_string<RealtimeDataType>(data_type),
                    std::move(metadata)) {}

RealtimeEvent RealtimeEvent::activity(std::string activity, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::ACTIVITY, std::move(activity), RealtimeDataType::TEXT,
                       own_metadata(std::move(metadata)));
}
RealtimeEvent RealtimeEvent::activity(RealtimeActivityType activity, qorv_core::Json metadata) {
  return RealtimeEvent::activity(std::string(qorv_core::enum_text(activity)), std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_text(std::string text, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::INPUT, std::move(text), RealtimeDataType::TEXT,
                       own_metadata(std::move(metadata)));
}
RealtimeEvent RealtimeEvent::output_text(std::string text, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::OUTPUT, std::move(text), RealtimeDataType::TEXT,
                       own_metadata(std::move(metadata)));
}
RealtimeEvent RealtimeEvent::input_audio(RealtimeData audio, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::INPUT, std::move(audio), RealtimeDataType::AUDIO,
                       own_metadata(std::move(metadata)));
}
RealtimeEvent RealtimeEvent::output_audio(RealtimeData audio, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::OUTPUT, std::move(audio), RealtimeDataType::AUDIO,
                       own_metadata(std::move(metadata)));
}
RealtimeEvent RealtimeEvent::input_image(RealtimeData image, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::INPUT, std::move(image), RealtimeDataType::IMAGE,
                       own_metadata(std::move(metadata)));
}
RealtimeEvent RealtimeEvent::output_image(RealtimeData image, qorv_core::Json metadata) {
  return RealtimeEvent(RealtimeEventType::OUTPUT, std::move(image), RealtimeDataType::IMAGE,
                       own_metadata(std::move(metadata)));
}

std::string RealtimeEvent::text() const {
  if (const auto* s = std::get_if<std::string>(&data)) return *s;
  return to_string(std::get<RealtimeBytes>(data));
}

RealtimeBytes RealtimeEvent::bytes() const {
  if (const auto* b = std::get_if<RealtimeBytes>(&data)) return *b;
  return to_bytes(std::get<std::string>(data));
}

bool RealtimeEvent::is_activity(RealtimeActivityType activity) const {
  const auto* s = std::get_if<std::string>(&data);
  return type == RealtimeEventType::ACTIVITY && s != nullptr && *s == qorv_core::enum_text(activity);
}

RealtimeBytes to_bytes(std::string_view text) { return RealtimeBytes(text.begin(), text.end()); }

std::string to_string(const RealtimeBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace qorv_inference::realtime_session::schema
