#include "qorv_clients/frames.hpp"

namespace qorv_clients {

namespace {

Frame frame_of(qorv_support::sse::Event& e) {
  Frame frame;
  frame.event = std::move(e.event);
  frame.data = std::move(e.data);
  frame.id = std::move(e.id);
  frame.retry = e.retry;
  return frame;
}

}  // namespace

SseDecoder::SseDecoder(std::size_t max_frame_bytes, std::optional<std::string> end_marker)
    : parser_(qorv_support::sse::ParserOptions{.max_event_bytes = max_frame_bytes}),
      end_marker_(std::move(end_marker)) {}

void SseDecoder::feed(std::string_view bytes, std::vector<Frame>& out) {
  events_.clear();
  try {
    parser_.feed(bytes, events_);
  } catch (const qorv_support::sse::EventTooLarge& e) {
    throw FrameTooLarge(e.what());
  }
  for (qorv_support::sse::Event& e : events_) out.push_back(frame_of(e));
  // The room of one event is kept for the next feed, a burst's is given back: a stream keeps
  // its decoder while it waits.
  if (events_.capacity() > 1) std::vector<qorv_support::sse::Event>().swap(events_);
}

void SseDecoder::finish(std::vector<Frame>& out) {
  if (!end_marker_ || ended_at_marker_) return;
  std::optional<qorv_support::sse::Event> last = parser_.pending_event();
  if (!last || last->data != *end_marker_) return;
  ended_at_marker_ = true;
  out.push_back(frame_of(*last));
}

bool SseDecoder::incomplete() const noexcept {
  return parser_.incomplete() && !ended_at_marker_;
}

JsonLinesDecoder::JsonLinesDecoder(std::size_t max_frame_bytes)
    : max_frame_bytes_(max_frame_bytes) {}

void JsonLinesDecoder::emit(std::string_view line, std::vector<Frame>& out) const {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  Frame frame;
  frame.data = std::string(line);
  out.push_back(std::move(frame));
}

void JsonLinesDecoder::feed(std::string_view bytes, std::vector<Frame>& out) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf;
    if (line_.size() + take > max_frame_bytes_) {
      line_.clear();
      throw FrameTooLarge("A line of the stream exceeds " + std::to_string(max_frame_bytes_) +
                          " bytes");
    }
    if (lf == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    if (line_.empty()) {
      emit(bytes.substr(0, lf), out);
    } else {
      line_.append(bytes.substr(0, lf));
      emit(line_, out);
      line_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

void JsonLinesDecoder::finish(std::vector<Frame>& out) {
  emit(line_, out);
  line_.clear();
}

bool JsonLinesDecoder::incomplete() const noexcept {
  return !line_.empty();
}

}  // namespace qorv_clients
