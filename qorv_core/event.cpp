// Event records, timestamps and the emitter.
#include "qorv_core/event.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

namespace detail {
Task<void> handled() {
  co_return;
}
}  // namespace detail

// Stored as JSON's binary kind, not as an array of numbers; `render_event_for_console` relies on
// that to print nothing for it.
Json Event::bytes(std::vector<std::uint8_t> data) {
  return Json::binary(std::move(data));
}

Json Event::bytes(std::string_view data) {
  return Json::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
}

void Event::validate() const {
  if (!metadata.is_object()) throw ValueError("Event.metadata must be a mapping.");
}

void Chunk::validate() const {
  if (!metadata.is_object()) throw ValueError("Chunk.metadata must be a mapping.");
}

// Empty callables are refused here and in `add_handler` because `emit` calls each handler without
// checking it.
EventEmitter::EventEmitter(std::vector<EventHandler> handlers) {
  for (const auto& h : handlers) {
    if (!h) throw ValueError("EventEmitter handlers must not be empty callables.");
  }
  handlers_ = std::make_shared<const std::vector<EventHandler>>(std::move(handlers));
}

const std::vector<EventHandler>& EventEmitter::handlers() const noexcept {
  // A moved-from emitter has no list and no handlers.
  static const std::vector<EventHandler> none;
  return handlers_ ? *handlers_ : none;
}

// Builds a new list instead of growing the shared one. An `emit` already under way goes on with
// the list it started with, and emitter copies sharing the old list do not gain the handler.
void EventEmitter::add_handler(EventHandler handler) {
  if (!handler) throw ValueError("EventEmitter handlers must not be empty callables.");
  const std::vector<EventHandler>& current = handlers();
  auto grown = std::make_shared<std::vector<EventHandler>>();
  grown->reserve(current.size() + 1);
  grown->insert(grown->end(), current.begin(), current.end());
  grown->push_back(std::move(handler));
  handlers_ = std::move(grown);
}

// The event is taken by value so that it lives in the coroutine's frame while handlers suspend.
// Handlers run one after another in list order, and an exception from one keeps the later ones
// from running.
Task<void> EventEmitter::emit(Event event) const {
  // This owner keeps the handlers and their captures alive across suspensions, even if
  // `add_handler` replaces the member meanwhile.
  const std::shared_ptr<const std::vector<EventHandler>> handlers = handlers_;
  if (!handlers) co_return;
  for (const auto& handler : *handlers) co_await handler(event);
}

// Counts events, not handler calls, and does so before forwarding, so an event whose handler
// throws is still counted. A null `inner` gives a null emitter, with nothing to count.
std::shared_ptr<const EventEmitter> counting_emitter(std::shared_ptr<const EventEmitter> inner,
                                                     std::shared_ptr<std::size_t> delivered) {
  if (!inner) return nullptr;
  EventHandler count = [inner, delivered](const Event& event) -> Task<void> {
    ++*delivered;
    co_await inner->emit(event);
  };
  return std::make_shared<const EventEmitter>(std::vector<EventHandler>{std::move(count)});
}

namespace {
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

// An empty result means there is nothing to print. Non-empty text is returned without an added
// newline so that streamed pieces join up; empty text prints only for types ending in the START or
// END suffix.
std::string render_event_for_console(const Event& event) {
  if (event.value.is_binary()) return "";
  if (event.value.is_string()) {
    const auto& text = event.value.get_ref<const std::string&>();
    if (!text.empty()) return text;
    if (ends_with(event.type, enum_text(EventTypeSuffix::START))) return "\n[" + event.type + "]\n";
    if (ends_with(event.type, enum_text(EventTypeSuffix::END))) return "\n";
    return "";
  }
  if (event.value.is_null()) return "";
  // Invalid UTF-8 inside the value is replaced, since the default error handler would throw.
  return event.value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

EventEmitter EventEmitter::with_print_handler() {
  return EventEmitter({[](const Event& event) -> Task<void> {
    // Standard output is one for the process: so are its lock and where its line stands.
    static std::mutex out_mutex;
    static bool at_line_start = true;
    const std::string text = render_event_for_console(event);
    if (!text.empty()) {
      // Covers `at_line_start` as well as the stream, so the newline decision and the write cannot
      // be separated by another thread's output. It is released before the coroutine ends.
      std::lock_guard lock(out_mutex);
      // A mapping (an activity, say) is a line of its own, also right after streamed text.
      const bool own_line = !event.value.is_string() && !at_line_start;
      // After the streamed text "Hel", a mapping is printed with a newline before it; after
      // "Hel\n" none is added.
      std::cout << (own_line ? "\n" : "") << text << std::flush;
      at_line_start = text.back() == '\n';
    }
    co_return;
  }});
}

bool Chunk::operator==(const Chunk&) const = default;

QORV_RECORD_JSON_DEFINE(Event, id, value, value_type, level, type, timestamp, metadata)
QORV_RECORD_JSON_DEFINE(Chunk, content, metadata)

}  // namespace qorv_core

namespace nlohmann {

void adl_serializer<qorv_core::Timestamp>::to_json(ordered_json& j, const qorv_core::Timestamp& t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1000000);
  auto frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow. For -1 microsecond, `secs`
  // is 0 and `frac` is -1, which become -1 and 999999: 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  j = buf;
}

void adl_serializer<qorv_core::Timestamp>::from_json(const ordered_json& j,
                                                     qorv_core::Timestamp& t) {
  using namespace std::chrono;
  if (!j.is_string()) throw qorv_core::ValueError("a timestamp must be an ISO 8601 text");
  const auto& s = j.get_ref<const std::string&>();
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read but does not add to the returned count, hence the
  // comparison with 6. Parsing resumes from that position.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    throw qorv_core::ValueError("Invalid timestamp '" + s + "'.");
  }
  // `tm` counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  long long micros = 0;
  std::size_t pos = static_cast<std::size_t>(consumed);
  if (pos < s.size() && s[pos] == '.') {
    int digits = 0;
    for (++pos; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos) {
      // Digits past the sixth are skipped, not rounded, and short fractions are padded below: ".5"
      // becomes 500000 and ".1234567" becomes 123456.
      if (digits < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++digits;
      }
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  // Stays 0 for "Z" and for a text without a zone, so both are read as UTC.
  long offset_seconds = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &hh, &mm) != 2) {
      throw qorv_core::ValueError("Invalid timestamp '" + s + "'.");
    }
    // The sign applies to hours and minutes together: "-05:30" gives -19800.
    offset_seconds = (s[pos] == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
  } else if (pos < s.size() && s[pos] != 'Z') {
    throw qorv_core::ValueError("Invalid timestamp '" + s + "'.");
  }
  // `timegm` reads the fields as UTC whatever the local time zone. Subtracting the offset turns
  // local time into UTC, so 12:00:00+02:00 loses 7200 seconds and becomes 10:00:00Z.
  const std::time_t secs = timegm(&tm) - offset_seconds;
  t = qorv_core::Timestamp(
      duration_cast<system_clock::duration>(seconds(secs) + microseconds(micros)));
}

}  // namespace nlohmann
