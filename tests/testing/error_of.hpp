// The text of the error a callable raises, for tests that compare error messages.
//
//   EXPECT_EQ(qorv_testing::error_of([&] { ModelId::from_string("x"); }), "...");  // ValueError
//   EXPECT_EQ(qorv_testing::error_of<qorv_core::TypeError>([&] { build(); }), "...");
//   EXPECT_EQ(qorv_testing::described_error_of([&] { build(); }), "TypeError: ...");
#pragma once

#include <string>
#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_testing {

// The message of the E that `f` throws, or "<no error>" when it returns. Any other exception
// leaves, so the test fails with it instead of comparing texts.
template <class E = qorv_core::ValueError, class F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.message();
  }
  return "<no error>";
}

// "ClassName: message" of the qorv_core error `f` throws, or "<no error>".
template <class F>
std::string described_error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const qorv_core::Exception& e) {
    return e.class_name() + ": " + e.message();
  }
  return "<no error>";
}

}  // namespace qorv_testing
