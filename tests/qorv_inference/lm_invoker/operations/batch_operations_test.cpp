/*
 * Runs the batch loop (create, poll status with pauses, retrieve) against a provider scripted by a
 * queue of status texts, so a test picks its path through the loop by the texts it queues.
 * Counters in the double show how often each step ran, and batch ids are numbered by submission,
 * so a result or error names the job it came from. Pauses are recorded instead of waited for,
 * except in the time-out and cancellation tests, which install the system clock after construction
 * because they need pauses that really suspend. A script must hold at least one text, since its
 * last one is repeated for as long as the loop asks.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <optional>

#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"

namespace {

using namespace qorv_test;
using ops::batch_operations::BatchClock;
using ops::batch_operations::BatchOperations;
using ops::batch_operations::BatchRequests;
using ops::batch_operations::BatchResults;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::BatchStatus;

// A provider batch service scripted by status texts; "raise" makes one status query fail.
class ScriptedBatch : public BatchOperations {
 public:
  explicit ScriptedBatch(ops::OperationsInvoker& inv, std::deque<std::string> states)
      : BatchOperations(inv), states_(std::move(states)) {
    sleeps = std::make_shared<std::vector<double>>();
    // The sleep lambda holds its own reference to the vector and does not capture this, so the
    // recorded pauses remain valid wherever the clock is copied.
    auto record = sleeps;
    set_clock(BatchClock{.sleep = [record](double s) -> Task<void> {
                           record->push_back(s);
                           co_return;
                         },
                         .retry = quick_retry()});
  }
  // Takes the system retry clock and replaces only its sleep, so the backoff between attempts ends
  // at once. These pauses are not recorded, which keeps `sleeps` a count of polling pauses alone.
  static qorv_core::RetryClock quick_retry() {
    qorv_core::RetryClock c = qorv_core::RetryClock::system();
    c.sleep = [](std::chrono::steady_clock::duration) -> Task<void> { co_return; };
    return c;
  }

  // The id is built from the counter after it is raised, so the first submission is "b1" and a
  // resubmission "b2"; tests use this to tell a resumed job from a new one.
  Task<std::string> create(BatchRequests requests, Json) override {
    ++creates;
    last_requests = requests.size();
    co_return "b" + std::to_string(creates);
  }
  Task<BatchStatus> status(std::string) override {
    ++statuses;
    // Texts are used up from the front until one is left, and that one is never popped. With
    // {"running", "raise", "done"} the third call and any later one answer "done"; with
    // {"running"} the job never ends.
    std::string state = states_.size() > 1 ? states_.front() : states_.back();
    if (states_.size() > 1) states_.pop_front();
    // Thrown after the count and the pop, so a failed query still counts in `statuses` and the
    // next query goes on with the following text.
    if (state == "raise") throw qorv_core::RuntimeError("connection reset");
    // "gone" is listed but maps to no status, while a text such as "weird" is not listed at all;
    // the cases below expect UNKNOWN for both.
    co_return _map_batch_status(state, {{"running", BatchStatus::IN_PROGRESS},
                                        {"done", BatchStatus::FINISHED},
                                        {"expired", BatchStatus::EXPIRED},
                                        {"gone", std::nullopt}});
  }
  // Returns one result although REQUESTS has two entries, so a test can see that the results are
  // handed on as the provider gave them. The batch id goes into the text to show which job was
  // read.
  Task<BatchResults> retrieve(std::string batch_id, Json options) override {
    ++retrieves;
    EXPECT_TRUE(options.empty());
    qorv_inference::schema::LMOutput out;
    out.add_text("from " + batch_id);
    co_return BatchResults{{"q1", out}};
  }

  int creates = 0, statuses = 0, retrieves = 0;
  std::size_t last_requests = 0;
  std::shared_ptr<std::vector<double>> sleeps;

 private:
  std::deque<std::string> states_;
};

const BatchRequests REQUESTS = {{"q1", qorv_inference::schema::LMInput(std::string("Hi"))},
                                {"q2", qorv_inference::schema::LMInput(std::string("Bye"))}};

// The status is asked before the first pause: a job that is "done" at once needs no sleep. With
// two "running" texts before "done" there are three queries and two pauses of 0.25, none after the
// final answer.
TEST(BatchOperations, PollsUntilFinished) {
  TestInvoker inv;
  ScriptedBatch batch(inv, {"done"});
  auto results = run(batch.invoke(REQUESTS));
  EXPECT_EQ(batch.creates, 1);
  EXPECT_EQ(batch.statuses, 1);
  EXPECT_EQ(batch.retrieves, 1);
  EXPECT_TRUE(batch.sleeps->empty());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second.text(), "from b1");

  ScriptedBatch slow(inv, {"running", "running", "done"});
  run(slow.invoke(REQUESTS, nullptr, 0.25));
  EXPECT_EQ(slow.statuses, 3);
  EXPECT_EQ(*slow.sleeps, (std::vector<double>{0.25, 0.25}));
}

// Covers the ways a job fails to finish: the iteration limit, an end state other than FINISHED,
// and a state that maps to UNKNOWN. None of them may reach retrieve.
TEST(BatchOperations, EndsOfAnAttempt) {
  struct Case {
    std::deque<std::string> states;
    std::optional<std::int64_t> max_iterations;
    std::string message;
    int statuses;
    // A pause follows each query that finds the job running, even the last one allowed: a limit of
    // 3 gives 3 queries and 3 sleeps. A limit of 0 fails after create without asking for the
    // status once.
    std::size_t sleeps;
  } cases[] = {
      {{"running"}, 1, "Batch 'b1' reached the maximum number of iterations: 1.", 1, 1},
      {{"running"}, 3, "Batch 'b1' reached the maximum number of iterations: 3.", 3, 3},
      {{"running"}, 0, "Batch 'b1' reached the maximum number of iterations: 0.", 0, 0},
      {{"expired"},
       std::nullopt,
       "Batch 'b1' ended with status: <BatchStatus.EXPIRED: 'expired'>",
       1,
       0},
      {{"running", "weird"},
       std::nullopt,
       "Batch 'b1' ended with status: <BatchStatus.UNKNOWN: 'unknown'>",
       2,
       1},
      {{"gone"},
       std::nullopt,
       "Batch 'b1' ended with status: <BatchStatus.UNKNOWN: 'unknown'>",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The name given here is also the logger name under which the failure is looked up below.
    TestInvoker inv("AnthropicLMInvoker");
    ScriptedBatch batch(inv, c.states);
    qorv_core::LogCapture capture;
    auto error = failure_of(batch.invoke(REQUESTS, nullptr, 2.0, c.max_iterations));
    const auto& e = as<qorv_inference::exceptions::InvokerRuntimeError>(error);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.debug_info()["batch_id"], "b1");
    EXPECT_EQ(batch.statuses, c.statuses);
    EXPECT_EQ(batch.sleeps->size(), c.sleeps);
    EXPECT_EQ(batch.retrieves, 0);
    auto logged = capture.texts("AnthropicLMInvoker", qorv_core::LogLevel::ERROR);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "LM batch invocation failed:\n" + e.verbose());
  }
}

// The apostrophe in the state makes the expected message use double quotes around it, the way
// Python's repr quotes such a text.
TEST(BatchOperations, UnknownStateWarns) {
  TestInvoker inv;
  BatchOperations batch(inv);
  qorv_core::LogCapture capture;
  EXPECT_EQ(batch._map_batch_status("it's", {{"x", BatchStatus::FINISHED}}), BatchStatus::UNKNOWN);
  EXPECT_EQ(capture.texts("TestLMInvoker", qorv_core::LogLevel::WARNING).at(0),
            "Found unknown processing status: \"it's\". Assigning 'BatchStatus.UNKNOWN'.");
}

TEST(BatchOperations, FailuresAreResolvedAndLogged) {
  TestInvoker inv("AnthropicLMInvoker");
  // The plain base class overrides no provider step, so the loop is refused at its first one,
  // create.
  BatchOperations bare(inv);
  qorv_core::LogCapture capture;
  auto refused = failure_of(bare.invoke(REQUESTS));
  EXPECT_EQ(as<qorv_inference::exceptions::OperationUnsupportedError>(refused).message(),
            "[AnthropicLMInvoker] 'AnthropicLMInvoker' does not support `batch.create()`.");
  EXPECT_EQ(capture.texts("AnthropicLMInvoker", qorv_core::LogLevel::ERROR).size(), 1u);

  // The only text is "raise", so each query fails. The provider's RuntimeError comes back wrapped
  // with the batch id, and the original stays reachable through error().
  ScriptedBatch broken(inv, {"raise"});
  auto error = failure_of(broken.invoke(REQUESTS));
  const auto& generic = as<qorv_inference::exceptions::InvokerRuntimeError>(error);
  EXPECT_EQ(generic.invoker_class_name(), "AnthropicLMInvoker");
  EXPECT_EQ(generic.debug_info()["batch_id"], "b1");
  EXPECT_THROW(std::rethrow_exception(generic.error()), qorv_core::RuntimeError);
}

// A retried attempt polls the job already submitted instead of submitting (and paying for)
// a second one; a job that ended is not polled again.
TEST(BatchOperations, RetriesResumeTheSubmittedJob) {
  TestInvoker inv("OpenAILMInvoker", qorv_core::RetryConfig{.max_retries = 2});
  // The first attempt creates b1, sees "running", then fails on "raise"; the second skips create
  // and finds "done", which makes three queries for one submission.
  ScriptedBatch batch(inv, {"running", "raise", "done"});
  qorv_core::LogCapture capture;
  auto results = run(batch.invoke(REQUESTS));
  EXPECT_EQ(batch.creates, 1);
  EXPECT_EQ(batch.statuses, 3);
  EXPECT_EQ(results.at(0).second.text(), "from b1");
  EXPECT_TRUE(capture.contains("Created batch 'b1'."));

  // Here the first attempt ends with b1 expired, so the retry has nothing to resume: it submits
  // b2, which is "done".
  ScriptedBatch expired(inv, {"expired", "done"});
  results = run(expired.invoke(REQUESTS));
  EXPECT_EQ(expired.creates, 2);
  EXPECT_EQ(results.at(0).second.text(), "from b2");
}

TEST(BatchOperations, TimeOutsPassUnloggedAndUnchanged) {
  TestInvoker inv("OpenAILMInvoker", qorv_core::RetryConfig::from_timeout(0.05));
  ScriptedBatch batch(inv, {"running"});
  // The recording sleep finishes immediately, so real pauses are needed for time to pass: 5 ms
  // each under a limit of 50 ms leaves room for several polls before the time-out.
  batch.set_clock(BatchClock::system());
  qorv_core::LogCapture capture;
  auto error = failure_of(batch.invoke(REQUESTS, nullptr, 0.005));
  EXPECT_NO_THROW(as<qorv_core::TimeoutError>(error));
  EXPECT_TRUE(capture.texts("OpenAILMInvoker", qorv_core::LogLevel::ERROR).empty());
  EXPECT_GT(batch.statuses, 1);
}

// A status query that asks for the invocation to be cancelled once the pause after it began.
class CancelledInPause : public ScriptedBatch {
 public:
  CancelledInPause(ops::OperationsInvoker& inv, boost::asio::cancellation_signal& signal)
      : ScriptedBatch(inv, {"running"}), signal_(signal) {}
  Task<BatchStatus> status(std::string batch_id) override {
    BatchStatus current = co_await ScriptedBatch::status(std::move(batch_id));
    // Posted rather than emitted here, because at this point the status query is still running and
    // there is no pause to end. The posted handler runs once the coroutine has suspended in the
    // pause that follows.
    boost::asio::post(co_await boost::asio::this_coro::executor,
                      [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
    co_return current;
  }

 private:
  // Held by reference, so the signal must outlive this object; the test declares it first.
  boost::asio::cancellation_signal& signal_;
};

// Real pauses of an hour: the invocation ends only because the cancellation ends the pause,
// and it ends as the caller's cancellation, not as a timer's error.
TEST(BatchOperations, CancellationEndsThePauseAsCancelledError) {
  TestInvoker inv;
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  CancelledInPause batch(inv, signal);
  batch.set_clock(BatchClock::system());
  // An empty optional means the invocation never completed, while a null exception_ptr inside it
  // would mean that it succeeded.
  std::optional<std::exception_ptr> outcome;
  boost::asio::co_spawn(
      io, batch.invoke(REQUESTS, nullptr, 3600.0),
      boost::asio::bind_cancellation_slot(
          signal.slot(), [&](std::exception_ptr e, BatchResults) { outcome = e; }));
  io.run_for(std::chrono::seconds(60));  // only a guard against a hang
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(qorv_core::error_class_name(*outcome), "CancelledError");
  EXPECT_EQ(batch.creates, 1);
  EXPECT_EQ(batch.statuses, 1);
  EXPECT_EQ(batch.retrieves, 0);
}

}  // namespace
