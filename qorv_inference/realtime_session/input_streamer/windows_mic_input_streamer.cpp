#include "qorv_inference/realtime_session/input_streamer/windows_mic_input_streamer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/realtime_session/portaudio_stream.hpp"

namespace qorv_inference::realtime_session::input_streamer {

using constants::InputAudioConfig;

// What the audio thread reads: the loop and the queue to post to, behind one lock.
struct WindowsMicInputStreamer::Loop {
  mutable std::mutex mutex;
  std::optional<boost::asio::any_io_executor> executor;
  std::shared_ptr<schema::RealtimeEventQueue> queue;
};

WindowsMicInputStreamer::WindowsMicInputStreamer() : loop_(std::make_shared<Loop>()) {
  validate_platform({"win"}, _class_name());
}

WindowsMicInputStreamer::~WindowsMicInputStreamer() {
  if (stream) {
    try {
      stream->close();
    } catch (...) {
    }
  }
}

bool WindowsMicInputStreamer::_has_loop() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->executor.has_value();
}

std::string WindowsMicInputStreamer::_to_pcm16(std::span<const float> samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (const float s : samples) {
    const float scaled = s * static_cast<float>(PCM_16_MAX);
    // Out-of-range (and NaN) samples would be undefined in the integer conversion.
    const float clamped = std::isnan(scaled) ? 0.0f : std::fmax(-32768.0f, std::fmin(32767.0f, scaled));
    const auto v = static_cast<std::int16_t>(clamped);
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
    out.push_back(static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
  }
  return out;
}

void WindowsMicInputStreamer::_audio_callback(std::span<const float> indata) {
  std::string pcm = _to_pcm16(indata);
  std::lock_guard lock(loop_->mutex);
  if (!loop_->executor || !loop_->queue) return;
  auto event = schema::RealtimeEvent::input_audio(schema::to_bytes(pcm), {{"mime_type", "audio/pcm"}});
  boost::asio::post(*loop_->executor, [queue = loop_->queue, event = std::move(event)]() mutable {
    queue->put_nowait(std::move(event));
  });
}

qorv_core::Task<void> WindowsMicInputStreamer::stream_input() {
  _validate_initialization();
  realtime_session::detail::PortAudioStream::check_library();
  auto executor = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lock(loop_->mutex);
    loop_->executor = executor;
    loop_->queue = input_queue;
  }
  // The callback may outlive this streamer's use of it only while the stream runs; the
  // stream is stopped before the loop is cleared.
  std::weak_ptr<Loop> weak = loop_;
  auto capture = [this, weak](std::span<const float> block) {
    if (auto alive = weak.lock()) _audio_callback(block);
  };
  stream = realtime_session::detail::PortAudioStream::open_input(InputAudioConfig::SAMPLE_RATE,
                                                                 InputAudioConfig::CHANNELS, capture);
  auto current = stream;
  std::exception_ptr ended;
  try {
    current->start();
    while (current->active()) {
      co_await _check_termination();
      co_await qorv_core::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
    ended = std::current_exception();
  }
  // Leaving the scope stops and closes the stream on every path.
  try {
    if (current->active()) current->stop();
    current->close();
  } catch (...) {
    if (!ended) ended = std::current_exception();
  }
  if (ended) std::rethrow_exception(ended);
}

qorv_core::Task<void> WindowsMicInputStreamer::close() {
  std::exception_ptr failure;
  if (stream) {
    try {
      if (stream->active()) stream->stop();
    } catch (...) {
    }
    try {
      stream->close();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  {
    std::lock_guard lock(loop_->mutex);
    loop_->executor.reset();
    loop_->queue.reset();
  }
  co_await BaseInputStreamer::close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qorv_inference::realtime_session::input_streamer
