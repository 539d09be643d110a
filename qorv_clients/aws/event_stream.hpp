// The AWS binary event stream (application/vnd.amazon.eventstream) as a FrameDecoder: each
// message is a prelude (total length, headers length, CRC32 of those eight bytes), typed
// headers, the payload and a CRC32 of everything before it. Sans-I/O: fed bytes split
// anywhere, it keeps a partial message until the rest arrives.
//
//   qorv_clients::aws::EventStreamDecoder decoder;
//   std::vector<qorv_clients::Frame> frames;
//   decoder.feed(piece, frames);  // frame.event is ":event-type", frame.data the payload
//   if (decoder.incomplete()) cut_stream();
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/frames.hpp"

namespace qorv_clients::aws {

// The smallest message: prelude (12 bytes) and message CRC (4), no headers, no payload.
inline constexpr std::size_t MIN_MESSAGE_BYTES = 16;
// The headers of one message are bounded by the format at 128 KiB.
inline constexpr std::size_t MAX_HEADERS_BYTES = std::size_t{128} << 10;

// Frame::headers holds every header as text: strings and bytes as they are, booleans
// "true"/"false", integers in decimal, a timestamp in milliseconds, a UUID in hex.
// FrameDecodeError for a bad CRC, a length the format cannot have or a header it cannot
// read; FrameTooLarge for a message over `max_frame_bytes`. The messages before a broken one
// come out first: the error is then raised by the next feed or by finish. A broken stream
// stays broken.
class EventStreamDecoder final : public FrameDecoder {
 public:
  explicit EventStreamDecoder(std::size_t max_frame_bytes = MAX_FRAME_BYTES);
  void feed(std::string_view bytes, std::vector<Frame>& out) override;
  void finish(std::vector<Frame>& out) override;
  bool incomplete() const noexcept override;

 private:
  // One whole message from `message` into `out`.
  void decode(std::string_view message, std::vector<Frame>& out) const;

  std::size_t max_frame_bytes_;
  std::string pending_{};
  bool broken_ = false;
  std::exception_ptr deferred_{};
};

// CRC32 (IEEE, as zlib computes it) of `bytes`, continuing from `crc`.
unsigned long crc32(std::string_view bytes, unsigned long crc = 0);

}  // namespace qorv_clients::aws
