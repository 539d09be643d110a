// An invoker's state is one event loop's: a call from a second loop while calls of another
// are in flight is refused with an error naming the invoker, and loops one after the other
// are served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"
#include "tests/testing/scripted_run.hpp"

namespace loop_owner_test {
namespace {

using namespace std::chrono_literals;
using qorv_inference::schema::LMOutput;
using qorv_testing::ScriptedLMInvoker;
using ::testing::HasSubstr;

qorv_inference::lm_invoker::BaseLMInvokerOptions options() {
  qorv_inference::lm_invoker::BaseLMInvokerOptions o;
  o.model_id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  o.model_id.name = "gpt-test";
  return o;
}

TEST(InvokerLoopOwner, ASecondLoopIsRefusedWhileTheFirstHasACallInFlight) {
  auto invoker = ScriptedLMInvoker::make(options());
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  invoker->script({.respond = [&](const qorv_testing::ScriptedCall&) -> qorv_core::Task<LMOutput> {
    started = true;
    while (!release) co_await qorv_core::sleep_for(1ms);
    co_return qorv_testing::text_output("first");
  }});
  invoker->script({.output = qorv_testing::text_output("second")});
  invoker->script({.output = qorv_testing::text_output("third")});

  std::string first;
  std::thread other([&] {
    boost::asio::io_context io;
    std::string message("Hi");
    first = qorv_testing::run_on(io, invoker->invoke(std::move(message))).text();
  });
  while (!started) std::this_thread::sleep_for(1ms);

  boost::asio::io_context here;
  try {
    std::string message("Hi");
    qorv_testing::run_on(here, invoker->invoke(std::move(message)));
    ADD_FAILURE() << "a call from a second loop was admitted";
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ScriptedLMInvoker is in use by another event loop"));
  }
  release = true;
  other.join();
  EXPECT_EQ(first, "first");
  // Nothing of the refused call reached the provider, and the loop is served once the other
  // loop's call has ended.
  EXPECT_EQ(invoker->calls.size(), 1u);
  std::string message("Hi");
  EXPECT_EQ(qorv_testing::run_on(here, invoker->invoke(std::move(message))).text(), "second");
  boost::asio::io_context later;
  std::string again("Hi");
  EXPECT_EQ(qorv_testing::run_on(later, invoker->invoke(std::move(again))).text(), "third");
}

}  // namespace
}  // namespace loop_owner_test
