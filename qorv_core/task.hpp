// Task<T>: the coroutine type of every asynchronous call of the SDK.
//
//   #include <boost/asio/co_spawn.hpp>
//   #include <boost/asio/detached.hpp>
//   #include <boost/asio/io_context.hpp>
//   auto answer = []() -> qorv_core::Task<int> { co_return 42; };
//   boost::asio::io_context io;
//   boost::asio::co_spawn(io, answer(), boost::asio::detached);
#pragma once

#include <boost/asio/awaitable.hpp>

namespace qorv_core {

// Runs on the executor of whoever awaits it.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace qorv_core
