#include "qorv_inference/schema/events.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/schema/stream_buffer.hpp"
#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace events_test {

using qorv_core::Json;
using testing::error_of;

template <typename E>
void expect_block(const std::string& base) {
  const auto start = E::start("b1");
  const auto content = E::content("b1", "piece");
  const auto end = E::end("b1");
  static_assert(std::is_same_v<decltype(start), const E>);
  EXPECT_EQ(start.id, "b1");
  EXPECT_EQ(content.id, "b1");
  EXPECT_EQ(end.id, "b1");
  EXPECT_EQ(start.type, base + "_start");
  EXPECT_EQ(content.type, base);
  EXPECT_EQ(end.type, base + "_end");
  EXPECT_EQ(start.value, "");
  EXPECT_EQ(content.value, "piece");
  EXPECT_EQ(end.value, "");
  const auto bare = E::content();
  EXPECT_FALSE(bare.id.has_value());
  EXPECT_EQ(bare.value, "");
}

TEST(StreamEvents, BlockFactoriesGiveTheThreeTypesOfTheirClass) {
  expect_block<ResponseEvent>("response");
  expect_block<ThinkingEvent>("thinking");
  expect_block<CodeEvent>("code");
  expect_block<BlockBasedEvent>("");
  EXPECT_EQ(BlockBasedEvent::start().type, "_start");
  EXPECT_FALSE(CodeEvent::end().id.has_value());
  EXPECT_EQ(ResponseEventType().start, "response_start");
  EXPECT_TRUE(ThinkingEventType().admits("thinking_end"));
  EXPECT_FALSE(CodeEventType().admits("response"));
}

TEST(StreamEvents, ActivityEventCarriesTheActivityMapping) {
  auto a = ActivityEvent::from_activity();
  auto b = ActivityEvent::from_activity();
  EXPECT_FALSE(a.id.has_value());
  EXPECT_EQ(a.type, "activity");
  EXPECT_EQ(a.value, Json::object());
  a.value["k"] = 1;
  EXPECT_EQ(b.value, Json::object());

  const Activity search("web_search", Json{{"query", "q"}, {"sources", Json::array({"a"})}});
  const auto e = ActivityEvent::from_activity("act-1", search);
  EXPECT_EQ(e.id, "act-1");
  EXPECT_EQ(e.type, "activity");
  EXPECT_EQ(e.value.dump(), R"({"type":"web_search","query":"q","sources":["a"]})");
  const qorv_core::Event plain = e;  // travels through the core emitter as an Event
  EXPECT_EQ(plain.value, e.value);
}

TEST(StreamEvents, ReadingFromMappingsChecksTypeAndValue) {
  struct Case {
    std::function<void()> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[] {
         (void)Json{{"type", "response_end"}}.get<ResponseEvent>();
       },
       "<no error>"},
      {[] {
         (void)Json{{"type", "thinking"}}.get<ResponseEvent>();
       },
       "ValueError: ResponseEvent.type: Input should be 'response', 'response_start' or "
       "'response_end', got 'thinking'"},
      {[] {
         (void)Json{{"value", nullptr}}.get<ThinkingEvent>();
       },
       "ValueError: ThinkingEvent.value: Input should be a valid string, got None"},
      {[] {
         (void)Json{{"id", "x"}}.get<ActivityEvent>();
       },
       "ValueError: ActivityEvent.value: Field required"},
      {[] {
         (void)Json{{"value", "text"}}.get<ActivityEvent>();
       },
       "ValueError: ActivityEvent.value: Input should be a valid dictionary, got 'text'"},
      {[] {
         (void)Json{{"value", Json::object()}, {"type", "response"}}.get<ActivityEvent>();
       },
       "ValueError: ActivityEvent.type: Input should be 'activity', got 'response'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.error);

  const auto start = ResponseEvent::start("r");
  const auto back = Json(start).get<ResponseEvent>();
  EXPECT_EQ(back.id, "r");
  EXPECT_EQ(back.type, "response_start");
  EXPECT_EQ((Json{{"value", "x"}}.get<CodeEvent>().type), "code");
}

TEST(StreamBuffer, DefaultsAreEmptyAndOwnedAndTypeIsFreeText) {
  StreamBuffer a, b;
  a.tool_call["name"] = "f";
  a.citations.push_back(qorv_core::Chunk{.content = "c"});
  EXPECT_TRUE(b.tool_call.empty());
  EXPECT_TRUE(b.citations.empty());
  EXPECT_EQ(b.repr(),
            "StreamBuffer(id='', type='', text='', thinking='', tool_call={}, citations=[])");
  EXPECT_EQ(StreamBufferType::TOOL_CALL, "tool_call");
  EXPECT_EQ(StreamBufferType::CITATION, "citation");

  const auto odd = Json{{"type", "audio"}, {"extra", 1}}.get<StreamBuffer>();
  EXPECT_EQ(odd.type, "audio");
  EXPECT_EQ(Json(a).get<StreamBuffer>(), a);
  EXPECT_EQ(error_of([] {
              (void)Json{{"citations", Json::array({{{"content", "ok"}}, {{"metadata", 3}}})}}
                  .get<StreamBuffer>();
            }).substr(0, 37),
            "ValueError: StreamBuffer.citations.1:");
}

}  // namespace events_test
}  // namespace qorv_inference::schema
