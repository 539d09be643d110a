#include "qorv_inference/realtime_session/input_streamer/linux_camera_input_streamer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/realtime_session/input_streamer/camera_device.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_support/media/image.hpp"

namespace qorv_inference::realtime_session::input_streamer {

using constants::InputImageConfig;

// Shared with the worker-thread jobs, which may outlive a cancelled stream_input.
struct LinuxCameraInputStreamer::Device {
  std::mutex mutex;  // held by every job that touches `container`
  std::unique_ptr<detail::CameraDevice> container;
  std::atomic<bool> interrupt{false};
  std::uint64_t generation = 0;  // of the latest stream_input; a late open of an older one is dropped
};

namespace {

// How long close waits for a read that its interrupt did not end (a device blocked in the
// kernel); after that the read releases the device itself when it returns.
constexpr std::chrono::seconds RELEASE_WAIT{2};

std::optional<qorv_support::media::Image> read_next_frame(std::shared_ptr<LinuxCameraInputStreamer::Device> d) {
  std::lock_guard lock(d->mutex);
  if (!d->container) return std::nullopt;
  std::optional<qorv_support::media::Image> frame;
  try {
    frame = d->container->read_frame();
    if (!frame) d->container->restart();
  } catch (const std::exception&) {
    frame.reset();
  }
  // Closed while this read ran: close may have stopped waiting for it.
  if (d->interrupt.load()) {
    d->container.reset();
    return std::nullopt;
  }
  return frame;
}

void open_device(std::shared_ptr<LinuxCameraInputStreamer::Device> d, std::string path, std::string format,
                 int fps, std::uint64_t generation) {
  auto opened = std::make_unique<detail::CameraDevice>(path, format, fps, &d->interrupt);
  std::lock_guard lock(d->mutex);
  // Cancelled or closed meanwhile: released here, since nobody will ever close it.
  if (d->generation != generation || d->interrupt.load()) return;
  d->container = std::move(opened);
}

void release_device(std::shared_ptr<LinuxCameraInputStreamer::Device> d) {
  // Polled with try_lock: a timed lock would do, but ThreadSanitizer cannot follow it.
  const auto deadline = std::chrono::steady_clock::now() + RELEASE_WAIT;
  std::unique_lock lock(d->mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;  // the running read releases it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  d->container.reset();
}

}  // namespace

LinuxCameraInputStreamer::LinuxCameraInputStreamer(std::string path, int frames_per_second)
    : device_path(std::move(path)), fps(frames_per_second), device_(std::make_shared<Device>()) {
  validate_platform({"linux"}, _class_name());
}

LinuxCameraInputStreamer::~LinuxCameraInputStreamer() {
  // Jobs still running hold the device themselves; make their blocking reads give up.
  device_->interrupt.store(true);
}

bool LinuxCameraInputStreamer::_has_container() const {
  std::lock_guard lock(device_->mutex);
  return device_->container != nullptr;
}

qorv_core::Task<void> LinuxCameraInputStreamer::_setup_container() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(device_->mutex);
    generation = ++device_->generation;
    device_->interrupt.store(false);
  }
  std::exception_ptr failure;
  try {
    auto open = qorv_core::asyncify(open_device);
    co_await open(device_, device_path, _input_format(), fps, generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(qorv_core::RuntimeError(
        "Failed to start Linux camera. Please ensure camera device exists and is accessible."));
  }
}

qorv_core::Task<int> LinuxCameraInputStreamer::_handle_read_failure(int count) {
  ++count;
  if (count >= InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS) {
    throw qorv_core::RuntimeError("Linux camera stream failed: exceeded max consecutive read errors.");
  }
  co_await qorv_core::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(InputImageConfig::RETRY_BACKOFF_SECONDS)));
  co_return count;
}

std::vector<std::uint8_t> LinuxCameraInputStreamer::_encode_frame_to_jpeg(const qorv_support::media::Image& frame) {
  try {
    return qorv_support::media::encode_image(frame, qorv_support::media::ImageFormat::JPEG);
  } catch (...) {
    std::throw_with_nested(qorv_core::RuntimeError("Failed to encode frame to JPEG bytes."));
  }
}

qorv_core::Task<void> LinuxCameraInputStreamer::stream_input() {
  _validate_initialization();
  auto queue = input_queue;
  co_await _setup_container();
  auto read = qorv_core::asyncify(read_next_frame);
  auto encode = qorv_core::asyncify(&LinuxCameraInputStreamer::_encode_frame_to_jpeg);
  int failures = 0;
  for (;;) {
    co_await _check_termination();
    std::optional<qorv_support::media::Image> frame = co_await read(device_);
    if (!frame) {
      failures = co_await _handle_read_failure(failures);
      continue;
    }
    std::vector<std::uint8_t> jpeg = co_await encode(std::move(*frame));
    if (jpeg.empty()) {
      failures = co_await _handle_read_failure(failures);
      continue;
    }
    failures = 0;
    queue->put_nowait(schema::RealtimeEvent::input_image(std::move(jpeg), {{"mime_type", "image/jpeg"}}));
  }
}

qorv_core::Task<void> LinuxCameraInputStreamer::close() {
  // A read or an open still running on its worker gives up at once, and the release below
  // waits for it (the device's lock) before the container is freed.
  device_->interrupt.store(true);
  std::exception_ptr failure;
  try {
    auto release = qorv_core::asyncify(release_device);
    co_await release(device_);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await BaseInputStreamer::close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qorv_inference::realtime_session::input_streamer
