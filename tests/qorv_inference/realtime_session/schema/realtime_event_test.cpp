/*
 * Checks how realtime events are built and compared, and pins the media constants used with them.
 * An event joins a type, a data type, a payload of text or bytes, and a metadata mapping. The
 * tests build events through the named constructors and through the general constructor, then read
 * the fields back. The type, data type and payload form are separate facts, so a value in one does
 * not settle the others. The last test needs no event and works on the audio and image constants
 * alone.
 */
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/realtime_session/constants.hpp"
#include "tests/testing/error_of.hpp"

namespace realtime_event_test {

using namespace qorv_inference::realtime_session::schema;
using qorv_core::Json;

// An activity can be named by its text or by its enum member. Both forms must end in the same
// stored text, or events built in different ways would stop comparing equal.
TEST(RealtimeEvent, ActivityFromTextAndMemberAreEqual) {
  const auto a = RealtimeEvent::activity("termination");
  const auto b = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.type, RealtimeEventType::ACTIVITY);
  EXPECT_EQ(a.data_type, RealtimeDataType::TEXT);
  EXPECT_EQ(a.text(), "termination");
  EXPECT_EQ(a.metadata, Json::object());
  EXPECT_TRUE(a.is_activity(RealtimeActivityType::TERMINATION));
  // The same text in an input event is not an activity: the check looks at the event type as well,
  // so a user who types "termination" cannot end a session.
  EXPECT_FALSE(RealtimeEvent::input_text("termination").is_activity(RealtimeActivityType::TERMINATION));
}

TEST(RealtimeEvent, NamedConstructorsSetTypeAndDataType) {
  struct Case {
    RealtimeEvent event;
    RealtimeEventType type;
    RealtimeDataType data_type;
  };
  const RealtimeBytes pcm{1, 2, 3};
  // Each row pairs a constructor with the type and data type it must set. The payload plays no
  // part in the result, which is why the same three bytes serve for both audio and images.
  const std::vector<Case> cases{
      {RealtimeEvent::input_text("t"), RealtimeEventType::INPUT, RealtimeDataType::TEXT},
      {RealtimeEvent::output_text("t"), RealtimeEventType::OUTPUT, RealtimeDataType::TEXT},
      {RealtimeEvent::input_audio(pcm), RealtimeEventType::INPUT, RealtimeDataType::AUDIO},
      {RealtimeEvent::output_audio(pcm), RealtimeEventType::OUTPUT, RealtimeDataType::AUDIO},
      {RealtimeEvent::input_image(pcm), RealtimeEventType::INPUT, RealtimeDataType::IMAGE},
      {RealtimeEvent::output_image(pcm), RealtimeEventType::OUTPUT, RealtimeDataType::IMAGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.type, c.type);
    EXPECT_EQ(c.event.data_type, c.data_type);
    EXPECT_EQ(c.event.metadata, Json::object());
  }
}

TEST(RealtimeEvent, MetadataIsOwnedAndEmptyMappingsAreNotStored) {
  Json empty = Json::object();
  auto a = RealtimeEvent::input_audio(RealtimeBytes{}, empty);
  // Writing to the event's metadata must leave the caller's mapping untouched. The event holds its
  // own object even when it was given an empty one.
  a.metadata["x"] = 1;
  EXPECT_EQ(empty, Json::object());
  const Json given = {{"mime_type", "audio/pcm"}};
  auto b = RealtimeEvent::input_audio(RealtimeBytes{}, given);
  auto c = RealtimeEvent::input_audio(RealtimeBytes{}, given);
  // Two events built from one mapping must not share it: after b is changed, c still has to read
  // "audio/pcm".
  b.metadata["mime_type"] = "changed";
  EXPECT_EQ(c.metadata, given);
  // Metadata must be an object. An array is refused even when empty, and the message names the
  // JSON type it got.
  EXPECT_EQ(qorv_testing::error_of([] { RealtimeEvent(RealtimeEventType::INPUT, "x", RealtimeDataType::TEXT, Json::array()); }),
            "metadata must be a mapping with text keys, got array.");
}

TEST(RealtimeEvent, TextValuesAreValidatedAndPayloadKeepsItsForm) {
  // The type and data type may also be given as text, which the constructor turns into the enum
  // members.
  const RealtimeEvent audio("output", std::string("abc"), "audio");
  EXPECT_EQ(audio.data_type, RealtimeDataType::AUDIO);
  EXPECT_TRUE(audio.is_text());  // text handed as audio stays text
  // With no data type given it defaults to TEXT, even for a bytes payload. Code that needs the
  // payload's form must therefore ask is_text() and not read data_type.
  const RealtimeEvent bytes(RealtimeEventType::INPUT, RealtimeBytes{'h', 'i'});
  EXPECT_FALSE(bytes.is_text());
  EXPECT_EQ(bytes.data_type, RealtimeDataType::TEXT);
  // "video" is no known data type and "system" no known event type, so both throw. Only the fact
  // of an error is checked here, not its wording.
  EXPECT_NE(qorv_testing::error_of([] { RealtimeEvent("input", std::string("x"), "video"); }), "<no error>");
  EXPECT_NE(qorv_testing::error_of([] { RealtimeEvent("system", std::string("x")); }), "<no error>");
  // Any activity text is accepted; members compare by their text.
  EXPECT_EQ(RealtimeEvent::activity("custom").text(), "custom");
  EXPECT_EQ(RealtimeEvent::activity("text_complete").text(),
            qorv_core::enum_text(RealtimeActivityType::TEXT_COMPLETE));
}

TEST(MediaConstants, IntegersAndDerivedSizes) {
  using namespace qorv_inference::realtime_session::constants;
  // std::to_string shows the constant's type as well as its value: an integer prints "16000",
  // while a double would print "16000.000000".
  EXPECT_EQ(std::to_string(InputAudioConfig::SAMPLE_RATE), "16000");
  EXPECT_EQ(std::to_string(OutputAudioConfig::SAMPLE_RATE), "24000");
  EXPECT_EQ(std::to_string(InputImageConfig::FPS), "3");
  // The chunk size is in bytes. With 16000 samples a second and 2 bytes a sample, 3200 bytes is a
  // tenth of a second of one-channel audio. The cast cuts off any fraction, so the product must
  // not land just below 3200.
  const auto chunk = static_cast<int>(InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHANNELS *
                                      InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE);
  EXPECT_EQ(chunk, 3200);
  // 24000 samples times 2 bytes gives 48000 bytes for a second of one-channel output. The sample
  // width comes from the input constants, so changing it there moves this figure too.
  EXPECT_EQ(OutputAudioConfig::SAMPLE_RATE * InputAudioConfig::BYTES_PER_SAMPLE, 48000);
  EXPECT_EQ(std::string(InputImageConfig::DEVICE_PATH), "/dev/video0");
  EXPECT_EQ(InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS, 30);
}

}  // namespace realtime_event_test
