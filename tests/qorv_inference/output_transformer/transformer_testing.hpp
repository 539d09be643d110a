// Test helpers: an emitter that records what reaches it, and short builders of outputs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "tests/testing/scripted_run.hpp"

namespace transformer_test {

using qorv_core::Event;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::LMOutputItem;
using qorv_inference::schema::LMOutputType;

struct Recorder {
  std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
  std::shared_ptr<qorv_core::EventEmitter> emitter =
      std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{
          [events = events](const Event& e) -> qorv_core::Task<void> {
            events->push_back(e);
            co_return;
          }});
};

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
