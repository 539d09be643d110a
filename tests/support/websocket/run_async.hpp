// Runs one test coroutine on a fresh io_context, bounded in time; rethrows what it threw.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

namespace support::websocket::test_support {

template <typename F>
void run_async(F make, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "test coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

}  // namespace support::websocket::test_support
