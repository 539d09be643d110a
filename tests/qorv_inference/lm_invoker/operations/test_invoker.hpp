// A small invoker for the namespace tests: records its invocations, resolves errors the way
// the error extractor's last resort does, and creates each namespace on first access.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_test {

namespace ops = qorv_inference::lm_invoker::operations;
namespace errors = qorv_inference::exceptions;

// One recorded call to `invoke`. Optional JSON settings that the caller left out are stored as
// JSON null, so a test can compare them directly.
struct InvokeCall {
  std::vector<qorv_inference::schema::Message> messages;
  qorv_core::Json hyperparameters;
  std::shared_ptr<const qorv_core::EventEmitter> event_emitter;
  std::int64_t max_calls;
  qorv_core::Json trace_attributes;
  qorv_core::Json trace_config;
};

// Owns the namespaces it hands out and builds them from a reference to itself, so a namespace
// reference must not be used after the invoker is gone. The name given here is what the refusal
// messages of bare namespaces show.
class TestInvoker : public ops::OperationsInvoker {
 public:
  explicit TestInvoker(std::string name = "TestLMInvoker",
                       qorv_core::RetryConfig retry = qorv_core::RetryConfig{})
      : name_(std::move(name)),
        retry_(std::move(retry)),
        resolver_(qorv_inference::exceptions::error_extractor::get_error_extractor(std::nullopt)
                      ->make()) {}

  std::string class_name() const override { return name_; }
  const qorv_core::RetryConfig& retry_config() const override { return retry_; }
  const ops::ErrorResolver& _error_extractor() const override { return *resolver_; }
  qorv_core::Logger _logger() const override {
    return qorv_core::LoggerManager().get_logger(name_);
  }

  // As this is a coroutine, the ValueError for `max_calls` below 1 surfaces when the task is
  // awaited, not at the call. A refused call is not recorded.
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(qorv_inference::schema::LMInput messages,
                                                           ops::InvokeOptions options) override {
    if (options.max_calls < 1) throw qorv_core::ValueError("`max_calls` cannot be lower than 1.");
    auto or_null = [](const std::optional<qorv_core::Json>& v) {
      return v ? *v : qorv_core::Json(nullptr);
    };
    calls.push_back({qorv_inference::schema::to_messages(messages),
                     or_null(options.hyperparameters), options.event_emitter, options.max_calls,
                     or_null(options.trace_attributes), or_null(options.trace_config)});
    qorv_inference::schema::LMOutput out;
    // The call was recorded just above, so numbering starts at "answer 1" and a test can match
    // each reply to its entry in `calls`.
    out.add_text("answer " + std::to_string(calls.size()));
    co_return out;
  }
  // A plain function that forwards to the coroutine above. Moving the messages is enough, because
  // that coroutine takes them by value.
  qorv_core::Task<qorv_inference::schema::LMOutput> invoke(
      qorv_inference::schema::LMInput messages) {
    return invoke(std::move(messages), ops::InvokeOptions{});
  }

  ops::batch_operations::BatchOperations& batch() { return lazy(batch_); }
  // Uses the `bare` factory instead of `lazy`, which builds a namespace through its constructor
  // with the invoker as the one argument.
  ops::file_operations::FileOperations& file() {
    if (!file_) file_ = ops::file_operations::FileOperations::bare(*this);
    return *file_;
  }
  ops::data_store_operations::DataStoreOperations& data_store() { return lazy(data_store_); }
  ops::skill_operations::SkillOperations& skill() { return lazy(skill_); }
  ops::prompt_operations::PromptOperations& prompt() { return lazy(prompt_); }

  // In the order of invocation, and public so that tests can inspect it.
  std::vector<InvokeCall> calls;

 private:
  // Fills the slot on first access and returns the same object afterwards, so references taken
  // earlier stay valid for the invoker's lifetime.
  template <typename T>
  T& lazy(std::unique_ptr<T>& slot) {
    if (!slot) slot = std::make_unique<T>(*this);
    return *slot;
  }

  std::string name_;
  qorv_core::RetryConfig retry_;
  std::unique_ptr<const ops::ErrorResolver> resolver_;
  std::unique_ptr<ops::batch_operations::BatchOperations> batch_;
  std::unique_ptr<ops::file_operations::FileOperations> file_;
  std::unique_ptr<ops::data_store_operations::DataStoreOperations> data_store_;
  std::unique_ptr<ops::skill_operations::SkillOperations> skill_;
  std::unique_ptr<ops::prompt_operations::PromptOperations> prompt_;
};

// Runs one awaitable to completion (bounded), for tests.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  // A fresh context for each call, so handlers left over from one run cannot leak into the next.
  boost::asio::io_context io;
  // The void case is split off because it has no value to return.
  if constexpr (std::is_void_v<T>) {
    qorv_testing::run_on(io, std::move(task), std::chrono::seconds(10));
  } else {
    return qorv_testing::run_on(io, std::move(task), std::chrono::seconds(10));
  }
}

// The error an awaitable ends with (nullptr when it succeeds).
template <typename T>
std::exception_ptr failure_of(boost::asio::awaitable<T> task) {
  // A result is dropped, since only the failure matters here. An error raised by `run` itself,
  // such as one for running out of time, would be returned in the same way.
  try {
    run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Returns a reference to the exception that `error` owns, so the caller must keep the pointer
// alive while using it. A temporary lasts until the end of the full expression, which is enough
// for a direct `.message()`. The pointer must not be null, as std::rethrow_exception requires.
// Classes derived from E match too.
template <typename E>
const E& as(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  // A mismatch becomes an exception that names the real kind and message, so the failing test
  // shows what was thrown instead of the expected type.
  throw std::logic_error("unexpected error kind: " + qorv_core::error_class_name(error) + ": " +
                         qorv_core::error_message(error));
}

}  // namespace qorv_test
