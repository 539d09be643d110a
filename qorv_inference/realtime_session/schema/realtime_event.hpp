// RealtimeEvent: the one record on a realtime conversation's input and output queues.
//
//   namespace schema = qorv_inference::realtime_session::schema;
//   auto said = schema::RealtimeEvent::input_text("Hello");
//   auto chunk = schema::RealtimeEvent::input_audio(pcm, {{"mime_type", "audio/pcm"}});
//   auto stop = schema::RealtimeEvent::activity(schema::RealtimeActivityType::TERMINATION);
//   input_queue->put_nowait(stop);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_inference::realtime_session::schema {

QORV_STRING_ENUM(RealtimeEventType, ACTIVITY, "activity", INPUT, "input", OUTPUT, "output");
QORV_STRING_ENUM(RealtimeDataType, AUDIO, "audio", IMAGE, "image", TEXT, "text");
QORV_STRING_ENUM(RealtimeActivityType, INTERRUPTION, "interruption", TERMINATION, "termination",
                 TEXT_COMPLETE, "text_complete", TOOL_CALL, "tool_call", TOOL_CALL_COMPLETE,
                 "tool_call_complete");

// Raw bytes of audio and images; kept apart from text so a payload keeps the form it was given.
using RealtimeBytes = std::vector<std::uint8_t>;
// Text or bytes.
using RealtimeData = std::variant<std::string, RealtimeBytes>;

struct RealtimeEvent {
  RealtimeEventType type = RealtimeEventType::ACTIVITY;
  RealtimeData data = std::string();
  RealtimeDataType data_type = RealtimeDataType::TEXT;
  qorv_core::Json metadata = qorv_core::empty_json_object();

  RealtimeEvent() = default;
  RealtimeEvent(RealtimeEventType type, RealtimeData data,
                RealtimeDataType data_type = RealtimeDataType::TEXT,
                qorv_core::Json metadata = qorv_core::empty_json_object());
  // Enumerations given as their text values; ValueError for any other text.
  RealtimeEvent(std::string_view type, RealtimeData data, std::string_view data_type = "text",
                qorv_core::Json metadata = qorv_core::empty_json_object());

  static RealtimeEvent activity(std::string activity,
                                qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent activity(RealtimeActivityType activity,
                                qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent input_text(std::string text,
                                  qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent output_text(std::string text,
                                   qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent input_audio(RealtimeData audio,
                                   qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent output_audio(RealtimeData audio,
                                    qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent input_image(RealtimeData image,
                                   qorv_core::Json metadata = qorv_core::null_json());
  static RealtimeEvent output_image(RealtimeData image,
                                    qorv_core::Json metadata = qorv_core::null_json());

  bool is_text() const noexcept { return std::holds_alternative<std::string>(data); }
  // The payload as text; bytes are read as they are.
  std::string text() const;
  // The payload as bytes; text gives its UTF-8 bytes.
  RealtimeBytes bytes() const;
  // True when this is an activity whose data equals `activity`.
  bool is_activity(RealtimeActivityType activity) const;

  bool operator==(const RealtimeEvent&) const = default;
};

// Bytes from text and back, for building audio payloads.
RealtimeBytes to_bytes(std::string_view text);
std::string to_string(const RealtimeBytes& bytes);

}  // namespace qorv_inference::realtime_session::schema
