// What the provider client tests share: a task run to its end on an io_context of its own,
// the error a call over a fresh client ends with, and the ProviderError it holds.
//
//   std::exception_ptr e = client_testing::failure_of(options, [](Client& c) -> Task<void> {
//     co_await c.models_retrieve("m");
//   });
//   EXPECT_EQ(client_testing::provider_error(e).type_name(), "anthropic.NotFoundError");
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/task.hpp"
#include "tests/testing/scripted_run.hpp"

namespace client_testing {

template <typename T>
T run(qorv_core::Task<T> task) {
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task), std::chrono::seconds(10));
}

// The client type a call takes: the parameter of `make`'s call operator.
template <typename Call>
struct client_parameter;
template <typename Lambda, typename Result, typename Client>
struct client_parameter<Result (Lambda::*)(Client&) const> {
  using type = Client;
};

// How `make(client)` ended (null: it did not fail), over a client made from `options`.
template <typename Options, typename F>
std::exception_ptr failure_of(Options options, F make) {
  using Client = typename client_parameter<decltype(&F::operator())>::type;
  return qorv_testing::run_for(
      [&]() -> qorv_core::Task<void> {
        Client client(std::move(options));
        co_await make(client);
      },
      std::chrono::seconds(10));
}

// The ProviderError `e` holds; any other outcome fails the test.
inline qorv_clients::ProviderError provider_error(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
    ADD_FAILURE() << "no error";
  } catch (const qorv_clients::ProviderError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a ProviderError: " << other.what();
  }
  return qorv_clients::ProviderError("none", "none");
}

}  // namespace client_testing
