// Span vocabulary of the tracing layer: ids, attributes, events, status and the Span itself.
//
//   auto span = tracer.start_span("chat gpt-4.1", {.kind = qorv_support::trace::SpanKind::CLIENT});
//   span->set_attribute("gen_ai.request.model", "gpt-4.1");
//   span->set_status(qorv_support::trace::StatusCode::ERROR, "rate limited");
//   span->end();
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorv_support::trace {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// Nanoseconds since the Unix epoch, as the wire formats count time.
std::uint64_t unix_nanos(TimePoint t);
TimePoint now();

enum class SpanKind { INTERNAL, SERVER, CLIENT, PRODUCER, CONSUMER };
std::string_view to_string(SpanKind kind);

enum class StatusCode { UNSET, OK, ERROR };
std::string_view to_string(StatusCode code);

struct Status {
  StatusCode code = StatusCode::UNSET;
  std::string description{};  // kept only for ERROR
  bool operator==(const Status&) const = default;
};

// Scalar attribute values only: the system records nothing else on spans.
using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

// Integers whose every value fits an int64 (size_t and uint64 need an explicit cast).
template <typename T>
concept FitsInt64 = std::integral<T> && !std::same_as<T, bool> &&
                    (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));

// Attributes in the order they were first set; setting a key again replaces its value in place.
class Attributes {
 public:
  using Entry = std::pair<std::string, AttributeValue>;

  // Special members out of line: a record holding attributes with a default value, or a
  // default argument, otherwise built the entries' destructor in every including unit.
  Attributes();
  Attributes(std::initializer_list<Entry> entries);
  Attributes(const Attributes& other);
  Attributes(Attributes&& other) noexcept;
  Attributes& operator=(const Attributes& other);
  Attributes& operator=(Attributes&& other) noexcept;
  ~Attributes();

  void set(std::string_view key, AttributeValue value);
  const AttributeValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const Attributes&) const;

 private:
  std::vector<Entry> entries_;
};

class TraceId {
 public:
  std::array<std::uint8_t, 16> bytes{};
  bool is_valid() const;
  std::string to_hex() const;  // 32 lower-case hex digits
  bool operator==(const TraceId&) const = default;
};

class SpanId {
 public:
  std::array<std::uint8_t, 8> bytes{};
  bool is_valid() const;
  std::string to_hex() const;  // 16 lower-case hex digits
  bool operator==(const SpanId&) const = default;
};

// What a child needs of its parent. Passed explicitly: never looked up from a thread.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t trace_flags = 0;  // bit 0: sampled
  bool is_remote = false;
  bool is_valid() const { return trace_id.is_valid() && span_id.is_valid(); }
  bool operator==(const SpanContext&) const = default;
};

struct Event {
  std::string name{};
  TimePoint time{};
  Attributes attributes{};
  // Defaulted in the .cpp: a unit that includes this skips its checks.
  bool operator==(const Event&) const;
};

struct InstrumentationScope {
  std::string name{};
  std::string version{};
  bool operator==(const InstrumentationScope&) const = default;
};

// The entity that produces the spans (service name and the like).
struct Resource {
  Attributes attributes{};
  // The given attributes, with "service.name" = "unknown_service" added when absent.
  static Resource create(Attributes attributes = {});
  bool operator==(const Resource&) const = default;
};

// Everything recorded on one span, as processors and exporters see it.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::INTERNAL;
  SpanContext context;
  SpanId parent_span_id;  // invalid for a root span
  TimePoint start_time;
  TimePoint end_time;
  Attributes attributes;
  std::vector<Event> events;
  Status status;
  InstrumentationScope scope;
  std::shared_ptr<const Resource> resource;
};

// A span. Thread-safe; every call after end() is ignored, as is a second end().
class Span {
 public:
  virtual ~Span() = default;
  Span() = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  virtual SpanContext context() const = 0;
  // False for spans of the no-op default: callers may skip costly attribute work.
  virtual bool is_recording() const = 0;

  // Out of line: each builds the attribute variant.
  void set_attribute(std::string_view key, const char* value);
  void set_attribute(std::string_view key, std::string_view value);
  void set_attribute(std::string_view key, const std::string& value);
  void set_attribute(std::string_view key, bool value);
  void set_attribute(std::string_view key, double value);
  void set_attribute(std::string_view key, float value);
  template <FitsInt64 T>
  void set_attribute(std::string_view key, T value) {
    set_int_attribute(key, static_cast<std::int64_t>(value));
  }
  void set_attribute(std::string_view key, AttributeValue value);
  void set_attributes(const Attributes& attributes);

  virtual void add_event(std::string name, Attributes attributes = {},
                         std::optional<TimePoint> time = std::nullopt) = 0;
  // UNSET is ignored and OK is final; the description is kept only with ERROR.
  virtual void set_status(StatusCode code, std::string description = {}) = 0;
  virtual void update_name(std::string name) = 0;
  virtual void end(std::optional<TimePoint> end_time = std::nullopt) = 0;

 protected:
  // Empty keys are ignored.
  virtual void do_set_attribute(std::string_view key, AttributeValue value) = 0;

 private:
  void set_int_attribute(std::string_view key, std::int64_t value);
};

}  // namespace qorv_support::trace
