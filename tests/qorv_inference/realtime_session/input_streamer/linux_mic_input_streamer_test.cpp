#include "qorv_inference/realtime_session/input_streamer/linux_mic_input_streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/child_process.hpp"
#include "qorv_inference/realtime_session/platform.hpp"
#include "qorv_inference/utils/validation.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/scripted_run.hpp"

namespace linux_mic_input_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using input_streamer::LinuxMicInputStreamer;
using qorv_core::Task;
using qorv_core::TaskGroup;

struct Bound {
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<RealtimeEventQueue> queue = std::make_shared<RealtimeEventQueue>();
};

TEST(LinuxMicInputStreamer, CommandAndPlatform) {
  const std::vector<std::string> expected{"arecord", "-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "raw", "-"};
  EXPECT_EQ(input_streamer::RECORD_CMD(), expected);
  EXPECT_EQ(input_streamer::CHUNK_SIZE, 3200u);
  detail::ScopedPlatformOverride windows("win32");
  EXPECT_EQ(qorv_testing::error_of<qorv_inference::utils::OSError>([] { LinuxMicInputStreamer mic; }),
            "The 'LinuxMicInputStreamer' is only supported on the following systems: linux.");
}

// The real recorder reads the prepared capture file through ALSA's file plugin.
TEST(LinuxMicInputStreamer, RecordsThroughArecordUntilTermination) {
  device_sandbox::DeviceSandbox box;
  ASSERT_TRUE(box.make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                        box.capture.string(), "synth", "1", "sine", "440"}));
  const std::string recorded = box.read(box.capture);
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  Bound b;
  std::string got;
  std::size_t events = 0;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await mic->initialize(b.state, b.queue);
    std::exception_ptr streamed;
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<LinuxMicInputStreamer> m, std::exception_ptr& out) -> Task<void> {
        try {
          co_await m->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(mic, streamed));
      while (got.size() < recorded.size()) {
        RealtimeEvent e = co_await b.queue->get();
        EXPECT_LE(e.bytes().size(), 3200u);
        EXPECT_EQ(e.metadata, (qorv_core::Json{{"mime_type", "audio/pcm"}}));
        got += e.text();
        ++events;
      }
      b.state->set_terminated();
    };
    co_await TaskGroup::run(body);
    EXPECT_TRUE(qorv_core::is_cancellation(streamed));
    co_await mic->close();
    co_await mic->close();
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_EQ(got.substr(0, recorded.size()), recorded);
  EXPECT_GE(events, recorded.size() / 3200);
  ASSERT_TRUE(mic->record_process);
  EXPECT_TRUE(mic->record_process->exited());
  EXPECT_EQ(mic->state, nullptr);
}

TEST(LinuxMicInputStreamer, RecorderThatStopsEndsWithAnErrorInsteadOfSpinning) {
  device_sandbox::DeviceSandbox box;
  box.stub("arecord", "echo \"$@\" > " + (box.dir / "argv").string() + "\nhead -c 1000 /dev/zero");
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  Bound b;
  std::string failure;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await mic->initialize(b.state, b.queue);
    try {
      co_await mic->stream_input();
    } catch (const qorv_core::RuntimeError& e) {
      failure = e.message();
    }
    co_await mic->close();
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(failure, "Linux microphone recorder stopped.");
  EXPECT_EQ(box.read(box.dir / "argv"), "-f S16_LE -c 1 -r 16000 -t raw -\n");
  std::size_t bytes = 0;
  while (auto e = b.queue->get_nowait()) bytes += e->bytes().size();
  EXPECT_EQ(bytes, 1000u);
}

TEST(LinuxMicInputStreamer, CloseKillsARecorderThatIgnoresSigterm) {
  device_sandbox::DeviceSandbox box;
  box.stub("arecord", "trap '' TERM\nwhile true; do head -c 100 /dev/zero; sleep 0.05; done");
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  Bound b;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await mic->initialize(b.state, b.queue);
    std::exception_ptr streamed;
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<LinuxMicInputStreamer> m, std::exception_ptr& out) -> Task<void> {
        try {
          co_await m->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(mic, streamed));
      RealtimeEvent first = co_await b.queue->get();
      EXPECT_FALSE(first.bytes().empty());
      // Closed while its stream_input still reads, as the conversation runner does.
      co_await mic->close();
    };
    co_await TaskGroup::run(body);
    EXPECT_TRUE(qorv_core::is_cancellation(streamed));
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_TRUE(mic->record_process->exited());
}

// After termination nobody reads: a recorder that writes without pause blocks on the full
// pipe, and like arecord it acts on SIGTERM only once that write returns. Close ends the
// write by closing the pipe first, so the recorder exits by itself instead of being killed
// when the grace period is over.
TEST(LinuxMicInputStreamer, CloseOfARecorderBlockedOnAFullPipeNeedsNoKill) {
  device_sandbox::DeviceSandbox box;
  box.stub("arecord", "trap 'exit 0' TERM\ncat /dev/zero");
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  Bound b;
  std::exception_ptr streamed;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await mic->initialize(b.state, b.queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<LinuxMicInputStreamer> m, std::exception_ptr& out) -> Task<void> {
        try {
          co_await m->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(mic, streamed));
      (void)co_await b.queue->get();
      b.state->set_terminated();
    };
    co_await TaskGroup::run(body);
    co_await mic->close();
  }, std::chrono::seconds(20));
  EXPECT_FALSE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(streamed));
  ASSERT_TRUE(mic->record_process);
  ASSERT_TRUE(mic->record_process->exit_status());
  EXPECT_NE(*mic->record_process->exit_status(), -SIGKILL);
}

TEST(LinuxMicInputStreamer, MissingRecorderAndUninitialisedUse) {
  device_sandbox::DeviceSandbox box;
  setenv("PATH", box.stubs.c_str(), 1);  // nothing named arecord here
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  boost::asio::io_context io;
  EXPECT_THROW(qorv_testing::run_on(io, mic->stream_input()), NotInitializedError);
  Bound b;
  qorv_testing::run_on(io, mic->initialize(b.state, b.queue));
  EXPECT_THROW(qorv_testing::run_on(io, mic->stream_input()), qorv_core::FileNotFoundError);
  EXPECT_EQ(mic->record_process, nullptr);
  qorv_testing::run_on(io, mic->close());  // only the base close
  EXPECT_EQ(mic->input_queue, nullptr);
}

}  // namespace linux_mic_input_streamer_test
