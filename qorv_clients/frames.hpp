// Frame decoders: the sans-I/O layer between a streamed response body and a provider's events.
// Each decoder is fed body bytes split anywhere and appends every frame it completes, so one
// stream type (qorv_clients::FrameStream) serves every wire family: Server-Sent Events,
// line-delimited JSON, and a binary event stream decoder in the provider that needs one.
//
//   qorv_clients::SseDecoder decoder;
//   std::vector<qorv_clients::Frame> frames;
//   decoder.feed(piece, frames);           // each piece of the body as it arrives
//   decoder.finish(frames);                // at the end of the body
//   if (decoder.incomplete()) cut_stream();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_support/http/headers.hpp"
#include "qorv_support/sse/parser.hpp"

namespace qorv_clients {

// One decoded unit of a streamed body.
struct Frame {
  // Server-Sent Events: the event type ("message" when unnamed); a binary event stream: its
  // ":event-type" header; empty for line-delimited JSON.
  std::string event{};
  // The payload: an event's data lines joined with "\n", one line, or a message's payload.
  std::string data{};
  // Server-Sent Events only: the last event id and a "retry" field of this event.
  std::string id{};
  std::optional<std::uint64_t> retry{};
  // A binary event stream's message headers (":message-type", ...); empty otherwise.
  qorv_support::http::Headers headers{};
};

// A frame (or a line) grew past the decoder's bound: a broken stream, never memory exhaustion.
class FrameTooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

// A binary frame that cannot be decoded (a bad length or checksum): a broken stream.
class FrameDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bound on the bytes of one frame, as the SSE parser's own.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t{64} << 20;

class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // Decodes `bytes` and appends each frame they complete; FrameTooLarge or FrameDecodeError
  // when the stream is broken.
  virtual void feed(std::string_view bytes, std::vector<Frame>& out) = 0;
  // The body has ended: appends a frame the format lets end without its terminator.
  virtual void finish(std::vector<Frame>& out) { (void)out; }
  // True when bytes of an unfinished frame are pending (after finish: the body was cut).
  virtual bool incomplete() const noexcept = 0;
};

// Server-Sent Events, by the HTML standard's rules (qorv_support::sse::Parser); an event that
// the body's end cuts off is dropped and reported by incomplete(). With `end_marker`, a last
// event whose data is the marker and whose lines all ended still counts at the body's end
// without its blank line: servers that end a stream with "data: [DONE]\n" lose nothing.
class SseDecoder final : public FrameDecoder {
 public:
  explicit SseDecoder(std::size_t max_frame_bytes = MAX_FRAME_BYTES,
                      std::optional<std::string> end_marker = std::nullopt);
  void feed(std::string_view bytes, std::vector<Frame>& out) override;
  void finish(std::vector<Frame>& out) override;
  bool incomplete() const noexcept override;

 private:
  qorv_support::sse::Parser parser_;
  std::vector<qorv_support::sse::Event> events_{};
  std::optional<std::string> end_marker_{};
  bool ended_at_marker_ = false;
};

// Line-delimited JSON (NDJSON, JSON Lines): one frame per non-blank line, its LF or CRLF
// removed; a last line without a line end is still a frame. The lines are not parsed here.
class JsonLinesDecoder final : public FrameDecoder {
 public:
  explicit JsonLinesDecoder(std::size_t max_frame_bytes = MAX_FRAME_BYTES);
  void feed(std::string_view bytes, std::vector<Frame>& out) override;
  void finish(std::vector<Frame>& out) override;
  bool incomplete() const noexcept override;

 private:
  void emit(std::string_view line, std::vector<Frame>& out) const;

  std::size_t max_frame_bytes_;
  std::string line_{};
};

}  // namespace qorv_clients
