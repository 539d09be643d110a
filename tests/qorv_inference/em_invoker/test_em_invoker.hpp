// A provider for the base pipeline's tests: `_invoke` answers from a script and records
// what it received.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "tests/testing/scripted_run.hpp"

namespace em_invoker_testing {

using qorv_core::Json;
using qorv_inference::em_invoker::BaseEMInvoker;
using qorv_inference::em_invoker::BaseEMInvokerOptions;
using qorv_inference::em_invoker::EMRequestContent;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

// Stands in for a real provider, so that tests of the base pipeline can decide what a call does
// and see what reached it. TestSettings fixes the class's traits at construction, while the public
// fields delay, error and respond can change between calls; _invoke records its input first and
// then applies them in that order. run and failure_of drive one call to its end on a fresh
// io_context.
struct TestSettings {
  std::string class_name = "TestEMInvoker";
  std::set<qorv_inference::schema::AttachmentType> supported_attachments{};
  bool mix_modalities = false;
  bool persistent = false;
};

class TestEMInvoker final : public BaseEMInvoker {
 public:
  using Respond = std::function<std::vector<Vector>(const std::vector<EMContent>&)>;

  // settings_ is filled after the base constructor has run, so the base cannot use class_name()
  // until then. finish_construction() therefore comes last, once the settings and the two base
  // fields are in place.
  explicit TestEMInvoker(BaseEMInvokerOptions options, TestSettings settings = {})
      : BaseEMInvoker(std::move(options)), settings_(std::move(settings)) {
    _supported_attachments = settings_.supported_attachments;
    _mix_modalities = settings_.mix_modalities;
    finish_construction();
  }

  std::string class_name() const override { return settings_.class_name; }
  bool _has_persistent_client() const override { return settings_.persistent; }

  qorv_core::Task<std::vector<Vector>> _invoke(const EMRequestContent& content,
                                               const Json& hyperparameters) override {
    // Counted and recorded before the delay and the error, so attempts that fail or are cut short
    // show up too.
    ++calls;
    // Throws std::bad_variant_access if the content holds anything but a list of contents.
    const auto& items = std::get<std::vector<EMContent>>(content);
    received.push_back(items);
    received_hyperparameters.push_back(hyperparameters);
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (error) std::rethrow_exception(error);
    if (respond) co_return respond(items);
    std::vector<Vector> out;
    // Without a respond function, each item gets its one-based position: three items give {1},
    // {2}, {3}, which makes a mixed-up order visible.
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back({static_cast<double>(i + 1)});
    co_return out;
  }

  int calls = 0;
  std::vector<std::vector<EMContent>> received;
  std::vector<Json> received_hyperparameters;
  std::exception_ptr error;
  std::chrono::milliseconds delay{0};
  Respond respond;

 private:
  TestSettings settings_;
};

inline BaseEMInvokerOptions options_for(std::optional<std::string> name = "embed-test") {
  BaseEMInvokerOptions options;
  options.model_id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  options.model_id.name = std::move(name);
  return options;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  // Local to the call, so nothing left pending can leak into the next run. Ten seconds bound a
  // hang.
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task), std::chrono::seconds(10));
}

// Returns null when the task succeeds, so a caller can tell success from failure.
template <typename T>
std::exception_ptr failure_of(boost::asio::awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace em_invoker_testing
