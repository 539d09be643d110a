#include "qorv_inference/realtime_session/input_streamer/linux_camera_input_streamer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "qorv_core/timeout.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/utils/validation.hpp"
#include "qorv_support/media/image.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/scripted_run.hpp"

namespace linux_camera_input_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using input_streamer::LinuxCameraInputStreamer;
using qorv_core::Task;
using qorv_core::TaskGroup;

// FFmpeg's lavfi test source in place of a V4L2 device: the same open, read and close path.
class TestSourceCamera : public LinuxCameraInputStreamer {
 public:
  using LinuxCameraInputStreamer::LinuxCameraInputStreamer;

 protected:
  std::string _input_format() const override { return "lavfi"; }
};

// Motion JPEG from a named pipe that stops delivering: the device's read (or its open) blocks
// in the kernel, where no interrupt reaches it.
class StalledPipeCamera : public LinuxCameraInputStreamer {
 public:
  using LinuxCameraInputStreamer::LinuxCameraInputStreamer;

 protected:
  std::string _input_format() const override { return "mjpeg"; }
};

struct Bound {
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<RealtimeEventQueue> queue = std::make_shared<RealtimeEventQueue>();
};

TEST(LinuxCameraInputStreamer, FramesBecomeJpegImageEventsUntilTermination) {
  auto camera = std::make_shared<TestSourceCamera>("testsrc=size=64x48:rate=25");
  Bound b;
  std::vector<RealtimeEvent> frames;
  std::exception_ptr streamed;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await camera->initialize(b.state, b.queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<TestSourceCamera> c, std::exception_ptr& out) -> Task<void> {
        try {
          co_await c->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(camera, streamed));
      while (frames.size() < 3) frames.push_back(co_await b.queue->get());
      b.state->set_terminated();
    };
    co_await TaskGroup::run(body);
    co_await camera->close();
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(streamed));
  for (const auto& f : frames) {
    EXPECT_EQ(f.data_type, RealtimeDataType::IMAGE);
    EXPECT_EQ(f.metadata, (qorv_core::Json{{"mime_type", "image/jpeg"}}));
    const auto info = qorv_support::media::probe_image(f.bytes());
    EXPECT_EQ(info.format, qorv_support::media::ImageFormat::JPEG);
    EXPECT_EQ(info.width, 64);  // the source's own size
    EXPECT_EQ(info.height, 48);
  }
  EXPECT_FALSE(camera->_has_container());
  EXPECT_EQ(camera->state, nullptr);
}

// A source that ends after two frames: every later read counts as a failure, and the 30th in
// a row ends the stream.
TEST(LinuxCameraInputStreamer, ExhaustedSourceFailsAfterTheLimit) {
  auto camera = std::make_shared<TestSourceCamera>("testsrc=size=32x24:rate=10:duration=0.2");
  Bound b;
  std::string failure;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await camera->initialize(b.state, b.queue);
    try {
      co_await camera->stream_input();
    } catch (const qorv_core::RuntimeError& e) {
      failure = e.message();
    }
    co_await camera->close();
    co_await camera->close();
  }, std::chrono::seconds(30));
  EXPECT_FALSE(error);
  EXPECT_EQ(failure, "Linux camera stream failed: exceeded max consecutive read errors.");
  EXPECT_EQ(b.queue->size(), 2u);
}

TEST(LinuxCameraInputStreamer, MissingDeviceCancelledReadAndPlatform) {
  boost::asio::io_context io;
  {
    LinuxCameraInputStreamer camera("/dev/qorv-no-such-video");
    Bound b;
    qorv_testing::run_on(io, camera.initialize(b.state, b.queue));
    EXPECT_EQ(qorv_testing::error_of<qorv_core::RuntimeError>([&] { qorv_testing::run_on(io, camera.stream_input()); }),
              "Failed to start Linux camera. Please ensure camera device exists and is accessible.");
    qorv_testing::run_on(io, camera.close());
  }
  // Closed while its stream still reads: close interrupts the read and waits for it.
  auto camera = std::make_shared<TestSourceCamera>("testsrc=size=32x24:rate=1");
  Bound b;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await camera->initialize(b.state, b.queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<TestSourceCamera> c) -> Task<void> {
        try {
          co_await c->stream_input();
        } catch (...) {
        }
      };
      auto streaming = tg.spawn(run(camera));
      RealtimeEvent first = co_await b.queue->get();
      co_await camera->close();
      streaming.cancel();
    };
    co_await TaskGroup::run(body);
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_FALSE(camera->_has_container());
  detail::ScopedPlatformOverride windows("win32");
  EXPECT_EQ(qorv_testing::error_of<qorv_inference::utils::OSError>([] { LinuxCameraInputStreamer c; }),
            "The 'LinuxCameraInputStreamer' is only supported on the following systems: linux.");
}

TEST(LinuxCameraInputStreamer, CloseDoesNotHangOnABlockedDeviceAndNothingLeaks) {
  device_sandbox::DeviceSandbox box;
  const auto jpeg = box.dir / "frame.jpg";
  ASSERT_TRUE(box.make({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24",
                        "-frames:v", "1", jpeg.string()}));
  const std::string frame = box.read(jpeg);
  const auto fifo = box.dir / "camera.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> release_writer{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (int i = 0; i < 3; ++i) (void)!::write(fd, frame.data(), frame.size());
    while (!release_writer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  });
  auto camera = std::make_shared<StalledPipeCamera>(fifo.string());
  Bound b;
  bool closed_while_blocked = false;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await camera->initialize(b.state, b.queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<StalledPipeCamera> c) -> Task<void> {
        try {
          co_await c->stream_input();
        } catch (...) {
        }
      };
      auto streaming = tg.spawn(run(camera));
      co_await qorv_core::sleep_for(std::chrono::milliseconds(300));
      co_await camera->close();
      closed_while_blocked = !release_writer.load();
      streaming.cancel();
      release_writer.store(true);  // the blocked read or open returns and drops the device
    };
    co_await TaskGroup::run(body);
  }, std::chrono::seconds(30));
  writer.join();
  EXPECT_FALSE(error);
  EXPECT_TRUE(closed_while_blocked);
  EXPECT_FALSE(camera->_has_container());
  EXPECT_EQ(camera->state, nullptr);
}

}  // namespace linux_camera_input_streamer_test
