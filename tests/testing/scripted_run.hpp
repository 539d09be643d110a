// Runs a coroutine to completion on an io_context within a time limit, for tests.
//
//   boost::asio::io_context io;
//   auto response = qorv_testing::run_on(io, client->send(request));
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qorv_testing {

// Throws std::runtime_error when `task` has not finished within `limit`: a test must
// never hang. The io_context is restarted, so one may serve several calls.
template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  // Shared with the handler: after a time-out the coroutine may still finish later.
  struct Slot {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  boost::asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
    slot->done = true;
    if (e) {
      slot->error = e;
    } else {
      slot->result.emplace(std::move(value));
    }
  });
  io.restart();
  io.run_for(limit);
  if (!slot->done) throw std::runtime_error("test coroutine did not finish in time");
  if (slot->error) std::rethrow_exception(slot->error);
  return std::move(*slot->result);
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                   std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto wrapper = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  run_on<bool>(io, wrapper(std::move(task)), limit);
}

// Runs the coroutine that `make_task()` returns on a fresh io_context within `limit` and
// gives back how it ended (null on success); a test fails if it did not end in time.
template <typename F>
std::exception_ptr run_for(F make_task,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  boost::asio::io_context io;
  std::optional<std::exception_ptr> outcome;
  boost::asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { outcome = e; });
  io.run_for(limit);
  EXPECT_TRUE(outcome.has_value()) << "did not finish in time";
  return outcome.value_or(nullptr);
}

}  // namespace qorv_testing
