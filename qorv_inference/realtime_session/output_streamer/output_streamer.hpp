// BaseOutputStreamer: the consumer end of a realtime conversation.
//
//   namespace realtime_session_schema = qorv_inference::realtime_session::schema;
//   namespace output_streamer = qorv_inference::realtime_session::output_streamer;
//   class MyOutput : public output_streamer::BaseOutputStreamer {
//     std::string_view _class_name() const override { return "MyOutput"; }
//     qorv_core::Task<void> handle(const realtime_session_schema::RealtimeEvent& event) override {
//       _validate_initialization();
//       co_return;
//     }
//   };
//   co_await streamer->initialize(state);   // done by the conversation runner
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/not_initialized_error.hpp"
#include "qorv_inference/realtime_session/schema/realtime_state.hpp"

namespace qorv_inference::realtime_session::output_streamer {

class BaseOutputStreamer {
 public:
  virtual ~BaseOutputStreamer() = default;
  BaseOutputStreamer(const BaseOutputStreamer&) = delete;
  BaseOutputStreamer& operator=(const BaseOutputStreamer&) = delete;

  std::shared_ptr<schema::RealtimeState> state;

  // Yields once, stores the state, logs "Starting 'Class'. " + _additional_message().
  virtual qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state);
  virtual qorv_core::Task<void> handle(const schema::RealtimeEvent& event) = 0;
  // Yields once, then clears `state`.
  virtual qorv_core::Task<void> close();

  virtual std::string_view _class_name() const = 0;
  virtual std::string _additional_message() const { return ""; }

  // NotInitializedError unless `state` is set.
  void _validate_initialization() const;

  // The logger every output streamer logs through.
  static const qorv_core::Logger& _logger();

 protected:
  BaseOutputStreamer() = default;
};

}  // namespace qorv_inference::realtime_session::output_streamer
