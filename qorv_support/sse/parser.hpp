// Server-Sent Events parser: a state machine fed with raw bytes, split anywhere.
//
//   qorv_support::sse::Parser parser;
//   std::vector<std::string> chunks = {"event: delta\nda", "ta: hi\n\n"};
//   for (const std::string& chunk : chunks) {
//     for (const qorv_support::sse::Event& event : parser.feed(chunk)) {
//       std::string text = event.event + ": " + event.data;  // "delta: hi"
//     }
//   }
//   bool truncated = parser.incomplete();  // an event begun but not dispatched
//
// Follows the event-stream rules of the HTML standard: a UTF-8 byte order mark at the start is
// dropped, lines end in CR, LF or CRLF (a CRLF may be split between two chunks), invalid UTF-8
// becomes U+FFFD, and a blank line dispatches the event. An event with no data is not dispatched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_support::sse {

struct Event {
  // "message" when the stream named no type.
  std::string event = "message";
  // The data lines joined with "\n".
  std::string data;
  // The stream's last event id when the event was dispatched (it carries over events).
  std::string id;
  // A valid "retry" field seen in this event's block, in milliseconds.
  std::optional<std::uint64_t> retry;

  bool operator==(const Event&) const = default;
};

// The pending event or line grew past ParserOptions::max_event_bytes.
class EventTooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

struct ParserOptions {
  // Bound on the bytes of one event (its data plus the line being read), so a peer that never
  // sends a line end cannot exhaust memory.
  std::size_t max_event_bytes = std::size_t{64} << 20;
};

class Parser {
 public:
  Parser() = default;
  explicit Parser(ParserOptions options) : options_(options) {}

  // Parses `bytes` and appends each event it completes to `out`.
  void feed(std::string_view bytes, std::vector<Event>& out);
  std::vector<Event> feed(std::string_view bytes) {
    std::vector<Event> out;
    feed(bytes, out);
    return out;
  }

  // True when bytes of an undispatched event or line are pending: at the end of a stream this
  // means it was cut off (such an event is dropped, as the standard requires).
  bool incomplete() const noexcept;

  // At the end of a body: the event whose blank line never came, as that line would have
  // dispatched it; none unless every line of it ended (a last line without its line end may
  // have been cut).
  std::optional<Event> pending_event() const;

  // The stream's state: the last event id seen and the reconnection time, if one was given.
  const std::string& last_event_id() const noexcept { return last_event_id_; }
  std::optional<std::uint64_t> retry() const noexcept { return retry_; }

  // Forgets everything, as at the start of a new stream.
  void reset() { *this = Parser(options_); }

 private:
  void process_line(std::string_view line, std::vector<Event>& out);
  void dispatch(std::vector<Event>& out);
  void check_size(std::size_t pending) const;

  ParserOptions options_;
  std::string line_;  // a line not yet ended, carried to the next feed
  std::string data_;
  std::string event_type_;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_;
  std::optional<std::uint64_t> block_retry_;
  bool after_cr_ = false;  // the last byte was a CR: an LF right after it ends nothing
  std::uint8_t bom_seen_ = 0;
  bool started_ = false;  // past the point where a byte order mark may appear
};

}  // namespace qorv_support::sse
