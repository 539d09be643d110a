// BaseInputStreamer: the producer end of a realtime conversation.
//
//   namespace realtime_session = qorv_inference::realtime_session;
//   namespace input_streamer = realtime_session::input_streamer;
//   class MyInput : public input_streamer::BaseInputStreamer {
//     std::string_view _class_name() const override { return "MyInput"; }
//     qorv_core::Task<void> stream_input() override {
//       _validate_initialization();
//       co_await _check_termination();
//       input_queue->put_nowait(realtime_session::schema::RealtimeEvent::input_text("hi"));
//     }
//   };
//   co_await streamer->initialize(state, input_queue);   // done by the conversation runner
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/not_initialized_error.hpp"
#include "qorv_inference/realtime_session/schema/realtime_state.hpp"

namespace qorv_inference::realtime_session::input_streamer {

class BaseInputStreamer {
 public:
  virtual ~BaseInputStreamer() = default;
  BaseInputStreamer(const BaseInputStreamer&) = delete;
  BaseInputStreamer& operator=(const BaseInputStreamer&) = delete;

  std::shared_ptr<schema::RealtimeState> state;
  std::shared_ptr<schema::RealtimeEventQueue> input_queue;

  // Yields once, stores both, logs "Starting 'Class'. " + _additional_message().
  virtual qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state,
                                           std::shared_ptr<schema::RealtimeEventQueue> input_queue);
  // Produces events until the source ends, the conversation terminates or the task is cancelled.
  virtual qorv_core::Task<void> stream_input() = 0;
  // Yields once, then clears `state` and `input_queue`.
  virtual qorv_core::Task<void> close();

  // The concrete class's name, as the log line and the errors show it.
  virtual std::string_view _class_name() const = 0;
  virtual std::string _additional_message() const { return ""; }

  // NotInitializedError unless both `input_queue` and `state` are set.
  void _validate_initialization() const;
  // Yields once; CancelledError once the conversation is terminated.
  qorv_core::Task<void> _check_termination();

  // The logger every input streamer logs through.
  static const qorv_core::Logger& _logger();

 protected:
  BaseInputStreamer() = default;
};

}  // namespace qorv_inference::realtime_session::input_streamer
