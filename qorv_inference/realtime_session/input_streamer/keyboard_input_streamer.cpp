/*
 * Turns lines typed at a terminal into input text events until the quit command, an error or
 * termination ends the conversation. stream_input asks _read_input_with_termination_check for each
 * line; that runs two child tasks, one reading and one waiting for termination, and cancels the
 * one still pending when the other finishes. The children report through a shared RaceOutcome
 * instead of throwing. The line reader is made by initialize, dropped by close, and keeps unread
 * text between calls.
 */
#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_support/jinja/unicode.hpp"
#include "qorv_support/json/py_space.hpp"
#include "qorv_support/net/reactor.hpp"

namespace qorv_inference::realtime_session::input_streamer {

namespace detail {

// Reads whole lines from a terminal on the event loop: waited on for readiness and read with
// read(2), so the terminal's own flags (blocking mode) stay as they were for the program.
class TerminalLineReader {
 public:
  explicit TerminalLineReader(int fd) : fd_(fd) {}

  qorv_core::Task<std::string> prompt_async() {
    for (;;) {
      // One read can bring several lines: after "a\nb\n" the first call returns "a" and the next
      // returns "b" without waiting.
      if (auto pos = pending_.find('\n'); pos != std::string::npos) {
        std::string line = pending_.substr(0, pos);
        pending_.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (eof_) {
        // End of input (Ctrl-D, a hung-up terminal): an error without text, as the terminal
        // reports it.
        throw qorv_core::OSError("");
      }
      co_await fill();
    }
  }

 private:
  // One wait for input and one read. The descriptor is a duplicate made for this wait alone:
  // nothing of the caller's event loop is kept between reads.
  qorv_core::Task<void> fill() {
    auto executor = co_await boost::asio::this_coro::executor;
    // The wait needs the loop's reactor, whose first use takes descriptors of its own.
    if (const boost::system::error_code ec = qorv_support::net::open_reactor(executor)) {
      throw qorv_core::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message());
    }
    // Closing this duplicate with the stream descriptor leaves fd_ itself open.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw qorv_core::OSError(std::strerror(errno));
    boost::asio::posix::stream_descriptor descriptor(executor);
    boost::system::error_code assigned;
    descriptor.assign(copy, assigned);
    if (assigned) {
      ::close(copy);  // not the descriptor's yet
      throw qorv_core::OSError("[Errno " + std::to_string(assigned.value()) + "] " +
                               assigned.message());
    }
    co_await descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   boost::asio::use_awaitable);
    char buffer[4096];
    const auto n = ::read(descriptor.native_handle(), buffer, sizeof buffer);
    if (n < 0) {
      // A hung-up pseudo-terminal reports EIO: the end of its input.
      if (errno == EIO) {
        eof_ = true;
        co_return;
      }
      // Not an error: prompt_async finds no line and waits again.
      if (errno == EAGAIN || errno == EINTR) co_return;
      throw qorv_core::OSError(std::strerror(errno));
    }
    if (n == 0) {
      // With text pending, the end is put off by one round: "bye" without a line break is returned
      // as a line first, and the next empty read sets eof_.
      if (pending_.empty()) {
        eof_ = true;
      } else {
        pending_ += '\n';  // the last line has no line break
      }
      co_return;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace detail

namespace {

// What the two children found out. They write through a bare pointer, so the object has to outlive
// both; first_done is set by whichever ends first.
struct RaceOutcome {
  std::optional<std::string> line;
  std::exception_ptr read_error;
  bool read_cancelled = false;
  bool terminated = false;
  qorv_core::AsyncEvent first_done;
};

// Records the outcome instead of letting an exception escape, so a failed read still sets
// first_done and race_body wakes up.
qorv_core::Task<void> read_child(std::shared_ptr<detail::TerminalLineReader> reader,
                                 RaceOutcome* out) {
  try {
    out->line = co_await reader->prompt_async();
  } catch (const qorv_core::CancelledError&) {
    out->read_cancelled = true;
  } catch (...) {
    if (qorv_core::is_cancellation(std::current_exception())) {
      out->read_cancelled = true;
    } else {
      out->read_error = std::current_exception();
    }
  }
  out->first_done.set();
}

// A cancelled wait leaves `terminated` false, which tells it apart from a real termination.
qorv_core::Task<void> termination_child(std::shared_ptr<schema::RealtimeState> state,
                                        RaceOutcome* out) {
  try {
    co_await state->wait_terminated();
    out->terminated = true;
  } catch (...) {
  }
  out->first_done.set();
}

qorv_core::Task<void> race_body(qorv_core::TaskGroup& tg,
                                std::shared_ptr<detail::TerminalLineReader> reader,
                                std::shared_ptr<schema::RealtimeState> state, RaceOutcome* out) {
  auto input_task = tg.spawn(read_child(std::move(reader), out));
  auto termination_task = tg.spawn(termination_child(std::move(state), out));
  co_await out->first_done.wait();
  // Termination wins a tie: a line read in the same turn is discarded.
  if (out->terminated) {
    input_task.cancel();
  } else {
    termination_task.cancel();
  }
}

}  // namespace

KeyboardInputStreamer::KeyboardInputStreamer(std::string quit_cmd, int terminal_fd)
    : quit_cmd(std::move(quit_cmd)), terminal_fd_(terminal_fd) {}

KeyboardInputStreamer::~KeyboardInputStreamer() = default;

qorv_core::Task<void> KeyboardInputStreamer::initialize(
    std::shared_ptr<schema::RealtimeState> state_,
    std::shared_ptr<schema::RealtimeEventQueue> input_queue_) {
  co_await BaseInputStreamer::initialize(std::move(state_), std::move(input_queue_));
  // A fresh reader for each initialize, so leftover text or a seen end of input from an earlier
  // run is gone.
  _session = std::make_shared<detail::TerminalLineReader>(terminal_fd_);
}

qorv_core::Task<void> KeyboardInputStreamer::stream_input() {
  _logger().info("Type '" + quit_cmd + "' to end the conversation.");
  _validate_initialization();
  for (;;) {
    std::string line = co_await _read_input_with_termination_check();
    if (qorv_support::json::py_is_blank(line)) continue;
    // Only the typed line is lower-cased, so quit_cmd must itself be lower-case to match.
    if (qorv_support::jinja::py_lower(line) == quit_cmd) {
      input_queue->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::TERMINATION));
      state->set_terminated();
      throw qorv_core::CancelledError("");
    }
    input_queue->put_nowait(schema::RealtimeEvent::input_text(std::move(line)));
  }
}

qorv_core::Task<std::string> KeyboardInputStreamer::_read_input_with_termination_check() {
  // Local copies keep the reader and the state alive should the members be reset while the race is
  // suspended.
  auto reader = _session;
  auto conversation_state = state;
  if (!reader) {
    throw qorv_core::RuntimeError("'KeyboardInputStreamer' has no line reader: it was closed.");
  }
  auto out = std::make_shared<RaceOutcome>();
  auto* raw = out.get();
  auto body = [reader, conversation_state, raw](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
    return race_body(tg, reader, conversation_state, raw);
  };
  co_await qorv_core::TaskGroup::run(std::move(body));
  // Termination can also arrive after the line was recorded but before the group has finished; the
  // line is dropped then too.
  if (out->terminated || (out->line && conversation_state->get_terminated())) {
    throw qorv_core::CancelledError("");
  }
  if (out->line) co_return std::move(*out->line);
  if (out->read_error) {
    // Set before throwing, so that tasks waiting for termination stop as well.
    conversation_state->set_terminated();
    const std::string text = qorv_core::error_message(out->read_error);
    try {
      std::rethrow_exception(out->read_error);
    } catch (...) {
      std::throw_with_nested(qorv_core::RuntimeError("Failed to read keyboard input: " + text));
    }
  }
  // Neither a line nor an error is left: the read was cancelled, and that ends the conversation
  // too.
  conversation_state->set_terminated();
  throw qorv_core::CancelledError("");
}

qorv_core::Task<void> KeyboardInputStreamer::close() {
  // A read already under way holds its own reference and goes on; the next one finds no reader and
  // throws. `state` and `input_queue` stay set, unlike in the base class.
  _session.reset();
  co_return;
}

}  // namespace qorv_inference::realtime_session::input_streamer
