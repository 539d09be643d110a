// Events streamed to the caller, their emitter, and the citation chunk record.
//
//   auto emitter = qorv_core::EventEmitter::with_print_handler();
//   qorv_core::Event text{.value = "Hello"};
//   co_await emitter.emit(std::move(text));
//   qorv_core::Event audio{.value = qorv_core::Event::bytes(pcm), .value_type = "audio"};
//   co_await emitter.emit(std::move(audio));
//
//   // A handler may be a plain callable, or a coroutine when it awaits something itself.
//   std::string answer;
//   qorv_core::EventEmitter collect({[&answer](const qorv_core::Event& event) {
//     if (event.type == "response") answer += event.value.get<std::string>();
//   }});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/record.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {
using Timestamp = std::chrono::system_clock::time_point;
}  // namespace qorv_core

namespace nlohmann {
template <>
struct adl_serializer<qorv_core::Timestamp> {
  // ISO 8601 in UTC with microseconds: "2026-12-16T16:43:05.123456Z".
  static void to_json(ordered_json& j, const qorv_core::Timestamp& t);
  static void from_json(const ordered_json& j, qorv_core::Timestamp& t);
};
}  // namespace nlohmann

namespace qorv_core {

// Base event types; a block's start and end add an EventTypeSuffix ("response" + "_start").
QORV_STRING_ENUM(EventType, ACTIVITY, "activity", CODE, "code", RESPONSE, "response", THINKING,
                 "thinking");
QORV_STRING_ENUM(EventTypeSuffix, START, "_start", END, "_end");

struct Event {
  std::optional<std::string> id = std::nullopt;
  // Text, a mapping (activities), or bytes (audio: a JSON binary value, see bytes()).
  Json value = empty_json_string();
  // Kind of a byte value (for example "audio"); none for text and mappings.
  std::optional<std::string> value_type = std::nullopt;
  std::string level = "INFO";
  std::string type = std::string(enum_text(EventType::RESPONSE));
  Timestamp timestamp = std::chrono::system_clock::now();
  Json metadata = empty_json_object();

  // Out of line: inline, Json's binary machinery was built in every including unit.
  static Json bytes(std::vector<std::uint8_t> data);
  static Json bytes(std::string_view data);
  void validate() const;
};

QORV_RECORD_JSON_DECLARE(Event)

// A piece of content, used as a citation.
struct Chunk {
  std::string content;
  Json metadata = empty_json_object();

  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const Chunk&) const;
  void validate() const;
};

QORV_RECORD_JSON_DECLARE(Chunk)

namespace detail {
// A finished task: what a plain handler's call gives back once the callable has run.
Task<void> handled();
template <typename T>
inline constexpr bool is_std_function_v = false;
template <typename R, typename... A>
inline constexpr bool is_std_function_v<std::function<R(A...)>> = true;
}  // namespace detail

// Handlers are awaited one after another for each event, in the order they were added; an
// error of a handler propagates out of emit and the later handlers do not see that event.
// A handler is a coroutine callable (returning Task<void>) or a plain one (returning void),
// which runs when the handler is called, so it never outlives the event it reads.
class EventHandler : public std::function<Task<void>(const Event&)> {
  using Coroutine = std::function<Task<void>(const Event&)>;

 public:
  EventHandler() noexcept = default;
  EventHandler(std::nullptr_t) noexcept {}
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, EventHandler> &&
           std::is_invocable_r_v<Task<void>, std::decay_t<F>&, const Event&>)
      EventHandler(F&& handler)
      : Coroutine(std::forward<F>(handler)) {}
  template <typename F>
  requires(std::is_void_v<std::invoke_result_t<std::decay_t<F>&, const Event&>>)
      EventHandler(F&& handler) {
    using Plain = std::decay_t<F>;
    // An empty callable stays an empty handler, which the emitter refuses.
    if constexpr (std::is_pointer_v<Plain> || detail::is_std_function_v<Plain>) {
      if (!handler) return;
    }
    Coroutine& self = *this;
    self = [plain = Plain(std::forward<F>(handler))](const Event& event) mutable -> Task<void> {
      plain(event);
      return detail::handled();
    };
  }
};

class EventEmitter {
 public:
  explicit EventEmitter(std::vector<EventHandler> handlers = {});
  // An emitter that writes every event to standard output, each mapping on a line of its own.
  static EventEmitter with_print_handler();

  void add_handler(EventHandler handler);
  const std::vector<EventHandler>& handlers() const noexcept;
  Task<void> emit(Event event) const;

 private:
  // Shared and never changed in place: an emit holds the list it started with, so a handler
  // adding handlers cannot invalidate its loop, and no event copies the list.
  std::shared_ptr<const std::vector<EventHandler>> handlers_;
};

// An emitter that counts every event in `*delivered`, then hands it to `inner`'s handlers:
// a fallback learns whether a failed attempt already reached the caller's handlers (a handler
// must never see two answers). None for no emitter, so an attempt without one stays so.
std::shared_ptr<const EventEmitter> counting_emitter(std::shared_ptr<const EventEmitter> inner,
                                                     std::shared_ptr<std::size_t> delivered);

// The console text of one event for the print handler: text values as they come (streamed
// pieces join up), a block end as a line break, a transcription or block start as its own
// "[type]" line, mappings as one JSON line, bytes as nothing.
std::string render_event_for_console(const Event& event);

}  // namespace qorv_core
