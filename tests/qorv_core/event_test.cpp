/*
 * Tests the event model and its delivery: the JSON forms of Event, Chunk and Timestamp, then
 * EventEmitter, which awaits its handlers one after another for each event. Handlers append to a
 * shared list, so one comparison shows both who was called and in what order. The coroutine tests
 * go through run, which drives a private io_context and returns the error that ended the task.
 */
#include "qorv_core/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end and returns its error, or null on success. make_task is a by-value
// parameter, so a capturing lambda stays alive until run returns; its coroutine reads the captures
// through that object.
template <typename F>
std::exception_ptr run(F make_task) {
  asio::io_context io;
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { outcome = e; });
  io.run_for(std::chrono::seconds(2));
  // A task still suspended after two seconds also yields null below, so this check is what keeps a
  // hang from passing as success.
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(nullptr);
}

TEST(EventTypes, TextsAndComposition) {
  EXPECT_EQ(enum_values<EventType>(),
            (std::vector<std::string>{"activity", "code", "response", "thinking"}));
  EXPECT_EQ(to_string(EventType::THINKING) + to_string(EventTypeSuffix::START), "thinking_start");
  EXPECT_EQ(to_string(EventType::RESPONSE) + to_string(EventTypeSuffix::END), "response_end");
}

TEST(Event, DefaultsAndJsonRoundTrip) {
  Event e;
  EXPECT_FALSE(e.id);
  EXPECT_EQ(e.value, "");
  EXPECT_EQ(e.type, "response");
  EXPECT_EQ(e.level, "INFO");
  EXPECT_TRUE(e.metadata.is_object());
  Event f;
  f.metadata["k"] = 1;
  EXPECT_TRUE(e.metadata.empty());  // no shared default mapping

  // The view is given its length of 2, so the bytes are taken as raw data and not as text ending
  // at a zero.
  Event audio{
      .id = "e1", .value = Event::bytes(std::string_view("\x01\x02", 2)), .value_type = "audio"};
  // The last six digits, 123456, are the microseconds, and they reappear as the fraction in the
  // text below.
  audio.timestamp = Timestamp(std::chrono::microseconds(1765903385123456));
  const Json j = audio;
  EXPECT_EQ(j["timestamp"], "2025-12-16T16:43:05.123456Z");
  EXPECT_EQ(j["value_type"], "audio");
  const auto back = j.get<Event>();
  EXPECT_EQ(back.id, "e1");
  EXPECT_TRUE(back.value.is_binary());
  // The cast reaches the byte vector underneath the JSON library's binary type, so that it
  // compares with a plain vector.
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(back.value.get_binary()),
            (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(back.timestamp, audio.timestamp);

  // The offset is applied while parsing: 18:43:05.5 at +02:00 is 16:43:05.5 UTC. The one-digit
  // fraction counts as half a second, giving 500000 microseconds.
  EXPECT_EQ(Json("2025-12-16T18:43:05.5+02:00").get<Timestamp>(),
            Timestamp(std::chrono::microseconds(1765903385500000)));
  EXPECT_THROW(Json("yesterday").get<Timestamp>(), ValueError);
  EXPECT_THROW((Json{{"metadata", 3}}.get<Event>()), Exception);
}

TEST(Chunk, RecordForm) {
  Chunk c{.content = "cited", .metadata = {{"source", "doc.pdf"}}};
  const Json j = c;
  EXPECT_EQ(j.dump(), R"({"content":"cited","metadata":{"source":"doc.pdf"}})");
  EXPECT_EQ(j.get<Chunk>(), c);
}

TEST(EventEmitter, HandlersRunInOrderAndErrorsPropagate) {
  std::vector<std::string> seen;
  EventEmitter emitter({[&](const Event& e) -> Task<void> {
    seen.push_back("h1:" + e.value.get<std::string>());
    co_return;
  }});
  emitter.add_handler([&](const Event& e) -> Task<void> {
    seen.push_back("h2:" + e.value.get<std::string>());
    // Thrown after the push, so "h2:bad" is still in the log although the emit fails.
    if (e.value == "bad") throw ValueError("handler failed");
    co_return;
  });
  const Event a{.value = "a"}, bad{.value = "bad"};
  auto error = run([&]() -> Task<void> {
    co_await emitter.emit(a);
    co_await emitter.emit(bad);
  });
  EXPECT_EQ(error_class_name(error), "ValueError");
  EXPECT_EQ(seen, (std::vector<std::string>{"h1:a", "h2:a", "h1:bad", "h2:bad"}));
  // A null handler is refused when it is added, not when an event later reaches it.
  EXPECT_THROW(emitter.add_handler(nullptr), ValueError);
}

// A plain callable is a handler as a coroutine is: in the list's order, its error ending the
// emit before the later handlers, its own state kept from one event to the next.
TEST(EventEmitter, PlainCallablesAreHandlers) {
  std::vector<std::string> seen;
  EventEmitter emitter(
      {[&seen](const Event& e) { seen.push_back("plain:" + e.value.get<std::string>()); },
       [&seen](const Event& e) -> Task<void> {
         seen.push_back("coroutine:" + e.value.get<std::string>());
         co_return;
       }});
  // The state lives in the stored callable: count is 1 for "a" and 2 for "bad", which shows that
  // the emitter does not call a fresh copy each time.
  emitter.add_handler([&seen, count = 0](const Event& e) mutable {
    seen.push_back("counted:" + std::to_string(++count));
    if (e.value == "bad") throw ValueError("plain handler failed");
  });
  emitter.add_handler([&seen](const Event&) { seen.push_back("last"); });
  EventHandler named = [&seen](const Event&) { seen.push_back("named"); };
  EXPECT_TRUE(named);
  const Event a{.value = "a"}, bad{.value = "bad"};
  auto error = run([&]() -> Task<void> {
    co_await emitter.emit(a);
    co_await emitter.emit(bad);
    co_await named(a);
  });
  EXPECT_EQ(error_class_name(error), "ValueError");
  // "last" appears once only: the third handler throws on "bad", which ends the emit before the
  // fourth is called.
  EXPECT_EQ(seen, (std::vector<std::string>{"plain:a", "coroutine:a", "counted:1", "last",
                                            "plain:bad", "coroutine:bad", "counted:2"}));
  // An empty callable of either kind is still refused.
  EXPECT_THROW(emitter.add_handler(std::function<void(const Event&)>()), ValueError);
  // Both std::function objects are empty but not null pointers, so the emptiness has to survive
  // their conversion to EventHandler.
  EXPECT_THROW(emitter.add_handler(std::function<Task<void>(const Event&)>()), ValueError);
}

// The handler list is shared between copies and between an emit and its handlers: adding to
// one must reach neither the other copy nor the event already being emitted.
TEST(EventEmitter, AddedHandlersReachOnlyLaterEventsOfTheirOwnEmitter) {
  std::vector<std::string> seen;
  auto emitter = std::make_shared<EventEmitter>();
  EventHandler late = [&](const Event& e) -> Task<void> {
    seen.push_back("late:" + e.value.get<std::string>());
    co_return;
  };
  // Adds to the emitter that is calling it, for event "a" only. One handler plus 1 plus 8 makes
  // 10, yet none of the added nine may see "a".
  emitter->add_handler([&](const Event& e) -> Task<void> {
    seen.push_back("first:" + e.value.get<std::string>());
    if (e.value == "a") {
      emitter->add_handler(late);
      for (int i = 0; i < 8; ++i) emitter->add_handler(late);  // grows the list past its room
    }
    co_return;
  });
  // Copied while the list holds one handler, so the later additions must not show up here.
  const EventEmitter before = *emitter;
  const Event a{.value = "a"}, b{.value = "b"};
  auto error = run([&]() -> Task<void> {
    co_await emitter->emit(a);
    co_await before.emit(b);
  });
  EXPECT_FALSE(error);
  // No "late" entry: emitting "a" kept to the list it started with, and "b" went through the
  // earlier copy.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "first:b"}));
  EXPECT_EQ(before.handlers().size(), 1U);
  EXPECT_EQ(emitter->handlers().size(), 10U);

  seen.clear();
  // A new event on the original emitter does reach all ten; "b" adds no more handlers, so the
  // count stays there.
  error = run([&]() -> Task<void> { co_await emitter->emit(b); });
  EXPECT_FALSE(error);
  EXPECT_EQ(seen.size(), 10U);
  EXPECT_EQ(seen.front(), "first:b");
  EXPECT_EQ(seen.back(), "late:b");

  // A moved-from emitter is empty, not broken.
  EventEmitter moved = std::move(*emitter);
  // The emitter stays usable after the move: emitting with no handlers succeeds, and a new handler
  // starts a list of one without touching the ten that were moved.
  EXPECT_TRUE(emitter->handlers().empty());  // NOLINT(bugprone-use-after-move)
  error = run([&]() -> Task<void> { co_await emitter->emit(b); });
  EXPECT_FALSE(error);
  emitter->add_handler(late);
  EXPECT_EQ(emitter->handlers().size(), 1U);
  EXPECT_EQ(moved.handlers().size(), 10U);
}

TEST(EventEmitter, PrintHandlerWritesToStdout) {
  auto emitter = EventEmitter::with_print_handler();
  testing::internal::CaptureStdout();
  const std::vector<Event> events = {
      Event{.type = "assistant_transcription_start"},
      Event{.value = "Hel"},
      Event{.value = "lo"},
      Event{.value = Event::bytes("pcm"), .value_type = "audio"},
      Event{.value = {{"type", "tool_call"}}, .type = "activity"},
      Event{.type = "response_end"},
  };
  auto error = run([&]() -> Task<void> {
    for (const auto& e : events) co_await emitter.emit(e);
  });
  // Fetching the text also ends the capture, so it comes before the checks, whose failure messages
  // would otherwise be swallowed.
  const std::string out = testing::internal::GetCapturedStdout();
  // In the text compared below, "Hel" and "lo" join up without a break, and the audio event leaves
  // no trace.
  EXPECT_FALSE(error);
  // The activity's mapping starts a line of its own after the streamed text.
  EXPECT_EQ(out, "\n[assistant_transcription_start]\nHello\n{\"type\":\"tool_call\"}\n\n");
}

}  // namespace
}  // namespace qorv_core
