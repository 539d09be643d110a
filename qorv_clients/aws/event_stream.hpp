// The AWS binary event stream (application/vnd.amazon.eventstream) as a FrameDecoder: each
// message is a prelude (total length, headers length, CRC32 of those eight bytes), typed
// headers, the payload and a CRC32 of everything before it. Sans-I/O: fed bytes split
// anywhere, it keeps a partial message until the rest arrives.
//
//   qorv_clients::aws::EventStreamDecoder decoder;
//   std::vector<qorv_clients::Frame> frames;
//   decoder.feed(piece, frames);  // frame.event is ":event-type", frame.data the payload
//   if (decoder.incomplete()) cut_stream();
//
// A reader that needs a few headers of each message takes the checked messages of each feed
// in one frame and reads them in place:
//
//   qorv_clients::aws::EventStreamBatchDecoder batches;
//   std::vector<qorv_clients::Frame> checked;
//   batches.feed(piece, checked);  // at most one frame: the whole messages, as sent
//   for (const qorv_clients::Frame& batch : checked) {
//     std::string_view rest = batch.data;
//     while (auto message = qorv_clients::aws::next_message(rest)) {
//       qorv_clients::aws::HeaderView header;
//       std::string_view block = message->headers;
//       while (qorv_clients::aws::next_header(block, header)) use(header.name, header.value);
//     }
//   }
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/frames.hpp"

namespace qorv_clients::aws {

// The smallest message: prelude (12 bytes) and message CRC (4), no headers, no payload.
inline constexpr std::size_t MIN_MESSAGE_BYTES = 16;
// The headers of one message are bounded by the format at 128 KiB.
inline constexpr std::size_t MAX_HEADERS_BYTES = std::size_t{128} << 10;

namespace detail {
// What both decoders keep: the bytes of a partial message and a broken stream's error.
struct EventStreamState {
  std::size_t max_frame_bytes;
  std::string pending{};
  bool broken = false;
  std::exception_ptr deferred{};
};
}  // namespace detail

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
  detail::EventStreamState state_;
};

// The same messages, the same checks (every header is read too) and the same errors as
// EventStreamDecoder, but one frame per feed that completes any: its data is those whole
// messages as they were sent, its event and headers empty. Read them with next_message and
// next_header: no header becomes text and no payload is copied on its own.
class EventStreamBatchDecoder final : public FrameDecoder {
 public:
  explicit EventStreamBatchDecoder(std::size_t max_frame_bytes = MAX_FRAME_BYTES);
  void feed(std::string_view bytes, std::vector<Frame>& out) override;
  void finish(std::vector<Frame>& out) override;
  bool incomplete() const noexcept override;

 private:
  detail::EventStreamState state_;
};

// One message in place: its header block and its payload.
struct MessageView {
  std::string_view headers{};
  std::string_view payload{};
};

// The message at the front of `bytes` (a batch decoder's frame data), `bytes` moved past it;
// none when `bytes` is empty or does not start with a whole message. Its checksums are not
// read again.
std::optional<MessageView> next_message(std::string_view& bytes);

// One header in place: a string's or bytes' value as sent, any other type's value its
// big-endian bytes (header_text gives the text EventStreamDecoder makes of it).
struct HeaderView {
  std::string_view name{};
  unsigned char type = 7;
  std::string_view value{};
};

// The first header of `block` into `header`, `block` moved past it; false once `block` is
// empty. FrameDecodeError for a header cut short or of a type the format does not have.
bool next_header(std::string_view& block, HeaderView& header);
// The header's value as Frame::headers holds it.
std::string header_text(const HeaderView& header);

// CRC32 (IEEE, as zlib computes it) of `bytes`, continuing from `crc`.
unsigned long crc32(std::string_view bytes, unsigned long crc = 0);

}  // namespace qorv_clients::aws
