// Test helpers: a runner, short builders of outputs and a compact view of recorded events.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "tests/testing/event_recorder.hpp"
#include "tests/testing/scripted_run.hpp"

namespace transformer_test {

using qorv_core::Event;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::LMOutputItem;
using qorv_inference::schema::LMOutputType;
using qorv_testing::EventRecorder;

template <typename T>
void run(T&& task) {
  boost::asio::io_context io;
  qorv_testing::run_on(io, std::forward<T>(task), std::chrono::seconds(5));
}

inline LMOutputItem text_item(std::string text) {
  return {LMOutputType::TEXT, std::move(text)};
}

// "type:value" of every event, for compact expectations.
inline std::vector<std::string> shapes(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.type + ":" +
                  (e.value.is_string() ? e.value.get<std::string>() : e.value.dump()));
  return out;
}

}  // namespace transformer_test
