// How the network layers end an operation that was cancelled.
//
//   if (connection_was_cancelled) qorv_support::net::raise_cancelled("The request to x was cancelled");
//
// The layers keep their own error types for network failures, never for cancellation: they
// raise the cancellation error of whoever uses them. `qorv_core` installs its CancelledError at
// start-up; without it the error is Asio's own (`system_error` of `operation_aborted`).
#pragma once

#include <exception>
#include <string>

namespace qorv_support::net {

using CancelledFactory = std::exception_ptr (*)(const std::string& message);

// Replaces the cancellation error; null restores Asio's. Safe before main and from any thread.
void install_cancelled_factory(CancelledFactory factory) noexcept;

[[noreturn]] void raise_cancelled(const std::string& message);

}  // namespace qorv_support::net
