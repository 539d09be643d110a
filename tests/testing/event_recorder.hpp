// An event emitter that keeps every event reaching it, in order, for a test to compare.
// Copies of a recorder share its record and its emitter, which is one object for the
// recorder's life (tests compare it by identity).
//
//   qorv_testing::EventRecorder recorder;
//   options.event_emitter = recorder.emitter();
//   ... the call ...
//   EXPECT_EQ(recorder.types(), (std::vector<std::string>{"response_start", "response"}));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"

namespace qorv_testing {

struct EventRecorder {
  std::shared_ptr<std::vector<qorv_core::Event>> events =
      std::make_shared<std::vector<qorv_core::Event>>();

  std::shared_ptr<const qorv_core::EventEmitter> emitter() const { return emitter_; }

  // The type of every event, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    out.reserve(events->size());
    for (const auto& e : *events) out.push_back(e.type);
    return out;
  }

 private:
  std::shared_ptr<const qorv_core::EventEmitter> emitter_ = recording_into(events);

  static std::shared_ptr<const qorv_core::EventEmitter> recording_into(
      std::shared_ptr<std::vector<qorv_core::Event>> sink) {
    qorv_core::EventHandler handler = [sink](const qorv_core::Event& e) -> qorv_core::Task<void> {
      sink->push_back(e);
      co_return;
    };
    return std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{handler});
  }
};

}  // namespace qorv_testing
