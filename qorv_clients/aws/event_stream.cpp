#include "qorv_clients/aws/event_stream.hpp"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>

namespace qorv_clients::aws {

namespace {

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

EventStreamDecoder::EventStreamDecoder(std::size_t max_frame_bytes)
    : max_frame_bytes_(max_frame_bytes) {}

void EventStreamDecoder::feed(std::string_view bytes, std::vector<Frame>& out) {
  if (deferred_) std::rethrow_exception(std::exchange(deferred_, nullptr));
  if (broken_) broken("the stream broke earlier");
  const std::size_t before = out.size();
  pending_.append(bytes);
  std::size_t at = 0;
  try {
    while (pending_.size() - at >= 12) {
      const std::string_view rest = std::string_view(pending_).substr(at);
      const std::uint64_t total = read_be(rest, 0, 4);
      const std::uint64_t headers = read_be(rest, 4, 4);
      const std::uint64_t prelude_crc = read_be(rest, 8, 4);
      if (crc32(rest.substr(0, 8)) != prelude_crc) broken("its prelude checksum does not match");
      if (total < MIN_MESSAGE_BYTES || headers > total - MIN_MESSAGE_BYTES ||
          headers > MAX_HEADERS_BYTES) {
        broken("its lengths cannot be (total " + std::to_string(total) + ", headers " +
               std::to_string(headers) + ")");
      }
      if (total > max_frame_bytes_) {
        throw FrameTooLarge("An event stream message of " + std::to_string(total) +
                            " bytes is over the limit of " + std::to_string(max_frame_bytes_) +
                            " bytes.");
      }
      if (rest.size() < total) break;
      decode(rest.substr(0, total), out);
      at += total;
    }
  } catch (...) {
    broken_ = true;
    pending_.clear();
    if (out.size() == before) throw;
    deferred_ = std::current_exception();
    return;
  }
  pending_.erase(0, at);
}

void EventStreamDecoder::decode(std::string_view message, std::vector<Frame>& out) const {
  const std::size_t total = message.size();
  const std::size_t headers_length = read_be(message, 4, 4);
  const std::uint64_t message_crc = read_be(message, total - 4, 4);
  if (crc32(message.substr(0, total - 4)) != message_crc) {
    broken("its message checksum does not match");
  }
  Frame frame;
  std::string_view headers = message.substr(12, headers_length);
  while (!headers.empty()) {
    const std::size_t name_length = static_cast<unsigned char>(headers[0]);
    if (name_length == 0 || headers.size() < 1 + name_length + 1) broken("a header is cut short");
    std::string name(headers.substr(1, name_length));
    const unsigned char type = static_cast<unsigned char>(headers[1 + name_length]);
    headers.remove_prefix(2 + name_length);
    auto take = [&](std::size_t n) {
      if (headers.size() < n) broken("the value of header " + name + " is cut short");
      std::string_view value = headers.substr(0, n);
      headers.remove_prefix(n);
      return value;
    };
    std::string value;
    switch (type) {
      case 0:
        value = "true";
        break;
      case 1:
        value = "false";
        break;
      case 2:
        value = std::to_string(static_cast<std::int8_t>(read_be(take(1), 0, 1)));
        break;
      case 3:
        value = std::to_string(static_cast<std::int16_t>(read_be(take(2), 0, 2)));
        break;
      case 4:
        value = std::to_string(static_cast<std::int32_t>(read_be(take(4), 0, 4)));
        break;
      case 5:
      case 8:
        value = std::to_string(static_cast<std::int64_t>(read_be(take(8), 0, 8)));
        break;
      case 6:
      case 7: {
        const std::size_t n = read_be(take(2), 0, 2);
        value = std::string(take(n));
        break;
      }
      case 9:
        value = hex(take(16));
        break;
      default:
        broken("header " + name + " has the unknown type " + std::to_string(type));
    }
    if (name == ":event-type") frame.event = value;
    frame.headers.add(std::move(name), std::move(value));
  }
  frame.data = std::string(message.substr(12 + headers_length, total - 16 - headers_length));
  out.push_back(std::move(frame));
}

void EventStreamDecoder::finish(std::vector<Frame>& out) {
  (void)out;
  if (deferred_) std::rethrow_exception(std::exchange(deferred_, nullptr));
}

bool EventStreamDecoder::incomplete() const noexcept {
  return !pending_.empty() || deferred_ != nullptr;
}

}  // namespace qorv_clients::aws
