#include "qorv_inference/realtime_session/portaudio_stream.hpp"

#include <portaudio.h>

#include <ios>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace qorv_inference::realtime_session::detail {

struct PortAudioStream::Impl {
  std::mutex mutex;
  PaStream* stream = nullptr;
  bool initialized = false;
  int channels = 1;
  Capture capture;

  ~Impl() {
    if (stream) Pa_CloseStream(stream);
    if (initialized) Pa_Terminate();
  }
};

namespace {

void check(PaError e) {
  if (e != paNoError) throw std::runtime_error(Pa_GetErrorText(e));
}

int on_capture(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
               PaStreamCallbackFlags, void* user) {
  auto* impl = static_cast<PortAudioStream::Impl*>(user);
  if (input && impl->capture) {
    const auto* samples = static_cast<const float*>(input);
    impl->capture(std::span<const float>(samples, frames * static_cast<unsigned long>(impl->channels)));
  }
  return paContinue;
}

}  // namespace

PortAudioStream::PortAudioStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortAudioStream::~PortAudioStream() = default;

std::shared_ptr<PortAudioStream> PortAudioStream::open_input(int sample_rate, int channels, Capture capture) {
  auto impl = std::make_unique<Impl>();
  check(Pa_Initialize());
  impl->initialized = true;
  impl->channels = channels;
  impl->capture = std::move(capture);
  check(Pa_OpenDefaultStream(&impl->stream, channels, 0, paFloat32, sample_rate,
                             paFramesPerBufferUnspecified, on_capture, impl.get()));
  return std::shared_ptr<PortAudioStream>(new PortAudioStream(std::move(impl)));
}

std::shared_ptr<PortAudioStream> PortAudioStream::open_output(int sample_rate, int channels) {
  auto impl = std::make_unique<Impl>();
  check(Pa_Initialize());
  impl->initialized = true;
  impl->channels = channels;
  check(Pa_OpenDefaultStream(&impl->stream, 0, channels, paInt16, sample_rate,
                             paFramesPerBufferUnspecified, nullptr, nullptr));
  return std::shared_ptr<PortAudioStream>(new PortAudioStream(std::move(impl)));
}

void PortAudioStream::check_library() {
  check(Pa_Initialize());
  Pa_Terminate();
}

void PortAudioStream::start() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->stream) throw std::runtime_error("Stream is closed");
  check(Pa_StartStream(impl_->stream));
}

bool PortAudioStream::active() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->stream) return false;
  const PaError r = Pa_IsStreamActive(impl_->stream);
  if (r < 0) throw std::runtime_error(Pa_GetErrorText(r));
  return r == 1;
}

void PortAudioStream::stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stream) check(Pa_StopStream(impl_->stream));
}

void PortAudioStream::close() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->stream) return;
  PaStream* s = std::exchange(impl_->stream, nullptr);
  check(Pa_CloseStream(s));
}

void PortAudioStream::write(std::span<const std::int16_t> samples) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->stream) throw std::ios_base::failure("Stream is closed");
  const auto frames = samples.size() / static_cast<std::size_t>(impl_->channels);
  if (frames == 0) return;
  const PaError r = Pa_WriteStream(impl_->stream, samples.data(), static_cast<unsigned long>(frames));
  // An underflow only means the device ran dry before this block: the samples were taken.
  if (r != paNoError && r != paOutputUnderflowed) throw std::ios_base::failure(Pa_GetErrorText(r));
}

}  // namespace qorv_inference::realtime_session::detail
