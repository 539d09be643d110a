// Task<T>: the coroutine type of every asynchronous call of the SDK.
//
//   qorv_core::Task<int> answer() { co_return 42; }
//   boost::asio::co_spawn(io, answer(), boost::asio::detached);
#pragma once

#include <boost/asio/awaitable.hpp>

namespace qorv_core {

// Runs on the executor of whoever awaits it.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace qorv_core
