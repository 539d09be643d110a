// The invoker error a failed call ended with, for tests that read its class, code and debug
// information; a test failure when the call succeeded or ended otherwise.
//
//   const auto& e = qorv_testing::invoker_error(qorv_testing::run_loop_error(invoker->invoke(text)));
//   EXPECT_EQ(e.class_name(), "InvokerRuntimeError");
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <vector>

#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_testing {

// The error stays alive to the end of the program, so the reference does too.
inline const qorv_inference::exceptions::BaseInvokerError& invoker_error(
    const std::exception_ptr& error) {
  static const qorv_inference::exceptions::InvokerRuntimeError none;
  static std::vector<std::exception_ptr> kept;
  kept.push_back(error);
  try {
    if (error) std::rethrow_exception(error);
    ADD_FAILURE() << "the call succeeded";
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an invoker error: " << e.what();
  }
  return none;
}

}  // namespace qorv_testing
