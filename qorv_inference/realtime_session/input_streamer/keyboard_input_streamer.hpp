// KeyboardInputStreamer: typed lines from the terminal; the quit command ends the conversation.
//
//   namespace input_streamer = qorv_inference::realtime_session::input_streamer;
//   auto keyboard = std::make_shared<input_streamer::KeyboardInputStreamer>();   // "/quit" ends it
//   std::vector<std::shared_ptr<input_streamer::BaseInputStreamer>> inputs{keyboard};
//   co_await session.start(inputs, std::nullopt);               // also the default input
//
// Lines of any length are read whole from a pipe or a file. A terminal in its usual
// (canonical) mode holds at most 4,095 bytes of one typed line and drops the rest before any
// program sees it; paste longer texts through a pipe instead.
#pragma once

#include <memory>
#include <string>

#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

namespace qorv_inference::realtime_session::input_streamer {

inline constexpr const char* DEFAULT_QUIT_CMD = "/quit";

namespace detail {
class TerminalLineReader;
}

class KeyboardInputStreamer : public BaseInputStreamer {
 public:
  // `terminal_fd` is the terminal to read lines from: standard input unless a program reads
  // another one (a pseudo-terminal, say).
  explicit KeyboardInputStreamer(std::string quit_cmd = DEFAULT_QUIT_CMD, int terminal_fd = 0);
  ~KeyboardInputStreamer() override;

  const std::string quit_cmd;

  // The base initialize, then a new line reader.
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state,
                                   std::shared_ptr<schema::RealtimeEventQueue> input_queue) override;
  // Ends only by raising: CancelledError after the quit command or at termination,
  // RuntimeError "Failed to read keyboard input: ..." when the terminal fails.
  qorv_core::Task<void> stream_input() override;
  // Drops the line reader only; state and queue stay set.
  qorv_core::Task<void> close() override;

  // One line (without its line break), raced against the conversation's termination.
  qorv_core::Task<std::string> _read_input_with_termination_check();

  std::string_view _class_name() const override { return "KeyboardInputStreamer"; }
  std::string _additional_message() const override {
    return "Type and press Enter to send a message.";
  }

 private:
  int terminal_fd_;
  std::shared_ptr<detail::TerminalLineReader> _session;
};

}  // namespace qorv_inference::realtime_session::input_streamer
