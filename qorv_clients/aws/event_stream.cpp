/*
 * Cuts a byte stream into checksummed binary messages and reads their headers. Both decoders take
 * the same path: feed first raises an error held back earlier, then scan checks the whole messages
 * at the front of the bytes and hands them to a callback, and the bytes of an unfinished message
 * wait in the state for the next feed. One callback turns a message into a frame; the other only
 * reads its headers through, and the checked bytes leave as one batch.
 */
#include "qorv_clients/aws/event_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace qorv_clients::aws {

namespace {

// The caller must know that the bytes exist: nothing is checked here. The cast keeps a byte of
// 0x80 or more from being sign-extended over the higher bits. The bytes 00 00 01 02 give 258.
std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

[[noreturn]] void broken(const std::string& what) {
  throw FrameDecodeError("The event stream sent a message that cannot be decoded: " + what + ".");
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
  }
  return out;
}

// Both decoders end alike: an error kept for after the messages before it, or bytes of a
// message not yet whole.
void raise_deferred(detail::EventStreamState& state) {
  // The exchange empties the slot before the throw, so the error is raised once; a later feed then
  // meets the broken flag instead.
  if (state.deferred) std::rethrow_exception(std::exchange(state.deferred, nullptr));
}

bool unfinished(const detail::EventStreamState& state) noexcept {
  return !state.pending.empty() || state.deferred != nullptr;
}

void check_usable(detail::EventStreamState& state) {
  // The deferred error goes first, so the caller sees the real cause before the general message
  // below.
  raise_deferred(state);
  if (state.broken) broken("the stream broke earlier");
}

// Gives `each` every whole message at the front of `bytes` once its prelude, lengths, bound
// and checksum passed; `at` ends after the last one given. A broken message raises, `at`
// then the end of those before it.
template <typename Each>
void scan(const detail::EventStreamState& state, std::string_view bytes, std::size_t& at,
          Each&& each) {
  // Twelve bytes make a prelude; with fewer there are no lengths to read yet. The subtraction
  // cannot wrap, because `at` only moves past messages that are wholly there.
  while (bytes.size() - at >= 12) {
    const std::string_view rest = bytes.substr(at);
    const std::uint64_t total = read_be(rest, 0, 4);
    const std::uint64_t headers = read_be(rest, 4, 4);
    const std::uint64_t prelude_crc = read_be(rest, 8, 4);
    // Checked before the lengths are used: a damaged total could otherwise leave the decoder
    // waiting for bytes that never come.
    if (crc32(rest.substr(0, 8)) != prelude_crc) broken("its prelude checksum does not match");
    // The first test must come first: total is then at least 16, and the unsigned subtraction
    // cannot wrap. A total of 40 leaves room for at most 24 bytes of headers.
    if (total < MIN_MESSAGE_BYTES || headers > total - MIN_MESSAGE_BYTES ||
        headers > MAX_HEADERS_BYTES) {
      broken("its lengths cannot be (total " + std::to_string(total) + ", headers " +
             std::to_string(headers) + ")");
    }
    // Decided from the prelude alone, so an oversized message is refused before its body is
    // gathered in memory.
    if (total > state.max_frame_bytes) {
      throw FrameTooLarge("An event stream message of " + std::to_string(total) +
                          " bytes is over the limit of " + std::to_string(state.max_frame_bytes) +
                          " bytes.");
    }
    if (rest.size() < total) break;
    const std::string_view message = rest.substr(0, total);
    if (crc32(message.substr(0, total - 4)) != read_be(message, total - 4, 4)) {
      broken("its message checksum does not match");
    }
    each(message);
    // Moved only once the callback has returned: a message whose headers raise is not counted
    // among the good ones.
    at += total;
  }
}

// A broken stream stays broken; the frames it gave in this feed come out first.
void fail(detail::EventStreamState& state, std::exception_ptr failure, bool gave_frames) {
  state.broken = true;
  // Past a broken message no boundary can be relied on, so the bytes kept are of no further use.
  state.pending.clear();
  if (!gave_frames) std::rethrow_exception(failure);
  state.deferred = std::move(failure);
}

// A message `scan` gave, split in place.
MessageView split(std::string_view message) {
  // The dereference relies on scan having tested the lengths that next_message tests again; an
  // unchecked message could give an empty optional here.
  return *next_message(message);
}

void decode(std::string_view message, std::vector<Frame>& out) {
  const MessageView parts = split(message);
  Frame frame;
  std::string_view block = parts.headers;
  HeaderView header;
  while (next_header(block, header)) {
    std::string value = header_text(header);
    // Copied before the value is moved into the headers on the next line.
    if (header.name == ":event-type") frame.event = value;
    frame.headers.add(std::string(header.name), std::move(value));
  }
  // The payload must be copied, since the message is a view into the pending buffer, which feed
  // erases afterwards. The frame is added last, so a header that raises leaves no half-built frame
  // in `out`.
  frame.data = std::string(parts.payload);
  out.push_back(std::move(frame));
}

}  // namespace

unsigned long crc32(std::string_view bytes, unsigned long crc) {
  while (!bytes.empty()) {
    // zlib takes a uInt length: feed very large inputs in pieces.
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return crc;
}

bool next_header(std::string_view& block, HeaderView& header) {
  if (block.empty()) return false;
  const std::size_t name_length = static_cast<unsigned char>(block[0]);
  // The least a header takes is its length byte, the name and the type byte: 1 + 2 + 1 = 4 bytes
  // for a two-letter name. An empty name is refused with the same error.
  if (name_length == 0 || block.size() < 1 + name_length + 1) broken("a header is cut short");
  header.name = block.substr(1, name_length);
  header.type = static_cast<unsigned char>(block[1 + name_length]);
  std::string_view rest = block.substr(2 + name_length);
  auto cut_short = [&] {
    broken("the value of header " + std::string(header.name) + " is cut short");
  };
  std::size_t skip = 0;
  std::size_t n = 0;
  // `n` is the size of the value and `skip` that of the length in front of it, which only types 6
  // and 7 have. Types 0 and 1 have no value bytes: the type itself is the value.
  switch (header.type) {
    case 0:
    case 1:
      break;
    case 2:
      n = 1;
      break;
    case 3:
      n = 2;
      break;
    case 4:
      n = 4;
      break;
    case 5:
    case 8:
      n = 8;
      break;
    case 6:
    case 7:
      if (rest.size() < 2) cut_short();
      skip = 2;
      n = read_be(rest, 0, 2);
      break;
    case 9:
      n = 16;
      break;
    default:
      broken("header " + std::string(header.name) + " has the unknown type " +
             std::to_string(header.type));
  }
  if (rest.size() < skip + n) cut_short();
  // Name and value are views into the caller's buffer and last only as long as it does.
  header.value = rest.substr(skip, n);
  block = rest.substr(skip + n);
  return true;
}

std::string header_text(const HeaderView& header) {
  const std::string_view v = header.value;
  switch (header.type) {
    case 0:
      return "true";
    case 1:
      return "false";
    case 2:
      // The cast to a signed type of the same width restores the sign: the byte FF gives -1, not
      // 255.
      return std::to_string(static_cast<std::int8_t>(read_be(v, 0, 1)));
    case 3:
      return std::to_string(static_cast<std::int16_t>(read_be(v, 0, 2)));
    case 4:
      return std::to_string(static_cast<std::int32_t>(read_be(v, 0, 4)));
    case 5:
    case 8:
      return std::to_string(static_cast<std::int64_t>(read_be(v, 0, 8)));
    case 9:
      return hex(v);
    default:
      return std::string(v);
  }
}

std::optional<MessageView> next_message(std::string_view& bytes) {
  if (bytes.size() < MIN_MESSAGE_BYTES) return std::nullopt;
  const std::uint64_t total = read_be(bytes, 0, 4);
  const std::uint64_t headers = read_be(bytes, 4, 4);
  if (total < MIN_MESSAGE_BYTES || total > bytes.size() || headers > total - MIN_MESSAGE_BYTES) {
    return std::nullopt;
  }
  // With a total of 40 and 10 bytes of headers, the payload starts at byte 22 and has 14 bytes,
  // which leaves the last four for the checksum.
  MessageView message{.headers = bytes.substr(12, headers),
                      .payload = bytes.substr(12 + headers, total - MIN_MESSAGE_BYTES - headers)};
  bytes.remove_prefix(total);
  return message;
}

// ---- EventStreamDecoder ----

EventStreamDecoder::EventStreamDecoder(std::size_t max_frame_bytes)
    : state_{.max_frame_bytes = max_frame_bytes} {}

void EventStreamDecoder::feed(std::string_view bytes, std::vector<Frame>& out) {
  check_usable(state_);
  const std::size_t before = out.size();
  state_.pending.append(bytes);
  std::size_t at = 0;
  try {
    scan(state_, state_.pending, at, [&](std::string_view message) { decode(message, out); });
  } catch (...) {
    fail(state_, std::current_exception(), out.size() != before);
    return;
  }
  // Erased once, after the scan: the views handed to the callback point into this buffer.
  state_.pending.erase(0, at);
}

void EventStreamDecoder::finish(std::vector<Frame>& out) {
  (void)out;
  // Bytes of a partial message raise nothing here; incomplete() reports them.
  raise_deferred(state_);
}

bool EventStreamDecoder::incomplete() const noexcept {
  return unfinished(state_);
}

// ---- EventStreamBatchDecoder ----

EventStreamBatchDecoder::EventStreamBatchDecoder(std::size_t max_frame_bytes)
    : state_{.max_frame_bytes = max_frame_bytes} {}

void EventStreamBatchDecoder::feed(std::string_view bytes, std::vector<Frame>& out) {
  check_usable(state_);
  // A piece that starts a message is read where it is: only what stays is copied.
  const bool kept = !state_.pending.empty();
  if (kept) state_.pending.append(bytes);
  // `data` may view the pending buffer, which therefore must not change until the whole messages
  // have been taken out below.
  const std::string_view data = kept ? std::string_view(state_.pending) : bytes;
  std::size_t at = 0;
  std::exception_ptr failure;
  try {
    // The headers are read only for the errors they raise, so a bad one breaks the stream here and
    // not in the loop of whoever reads the batch.
    scan(state_, data, at, [](std::string_view message) {
      std::string_view block = split(message).headers;
      HeaderView header;
      while (next_header(block, header)) {
      }
    });
  } catch (...) {
    // Kept rather than raised, so the messages before the broken one still leave as a frame.
    failure = std::current_exception();
  }
  if (at > 0) {
    Frame frame;
    // When the buffer ends exactly at a message's end, it is handed over whole without a copy.
    if (kept && at == data.size()) {
      frame.data = std::move(state_.pending);
      // A moved-from string has no defined content; clearing it makes the emptiness test at the
      // end of this method reliable.
      state_.pending.clear();
    } else {
      frame.data.assign(data.substr(0, at));
    }
    out.push_back(std::move(frame));
  }
  if (failure) {
    // Comes after the frame is built, because fail clears the buffer that `data` may view.
    fail(state_, std::move(failure), at > 0);
    return;
  }
  if (!kept) {
    state_.pending.assign(data.substr(at));
  } else if (!state_.pending.empty()) {  // empty: moved into the frame
    state_.pending.erase(0, at);
  }
}

void EventStreamBatchDecoder::finish(std::vector<Frame>& out) {
  (void)out;
  raise_deferred(state_);
}

bool EventStreamBatchDecoder::incomplete() const noexcept {
  return unfinished(state_);
}

}  // namespace qorv_clients::aws
