// ScriptedLMInvoker: a provider invoker for pipeline tests whose `_invoke` answers from a
// script, one step per provider call, and records every call it receives. Header-only, so
// test programs that link qorv_inference use it without a library of their own.
//
//   auto inv = qorv_testing::ScriptedLMInvoker::make({.model_id = id});
//   inv->script({.output = text_output("Hi")});
//   inv->script({.events = {ResponseEvent::content("b", "Hi")}, .output = text_output("Hi")});
//   LMOutput out = run(inv->invoke(std::string("Hello")));
//   inv->calls[0].messages;   // the formatted messages of that provider call
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"

namespace qorv_testing {

namespace lm = ::qorv_inference::lm_invoker;
namespace lm_schema = ::qorv_inference::schema;

// What one provider call received.
struct ScriptedCall {
  qorv_core::Json messages;
  qorv_core::Json config;
  bool stream = false;
  bool has_streamer = false;
};

// One provider call's answer, in this order: wait `delay`, mark the first chunk and emit
// `events` (streamed calls only), raise `error` when set, else `respond` when set, else
// return `output`.
struct ScriptedStep {
  std::chrono::steady_clock::duration delay = std::chrono::steady_clock::duration::zero();
  std::vector<qorv_core::Event> events{};
  std::exception_ptr error{};
  std::function<qorv_core::Task<lm_schema::LMOutput>(const ScriptedCall&)> respond{};
  lm_schema::LMOutput output{};
};

// The class-level settings of the scripted provider.
struct ScriptedSettings {
  std::string class_name = "ScriptedLMInvoker";
  std::set<lm_schema::AttachmentType> supported_attachments{};
  std::set<lm_schema::AttachmentType> supported_url_attachments{};
  std::set<lm_schema::NativeToolType> supported_native_tools{};
  bool supports_assistant_attachments = false;
  qorv_core::Json required_config = qorv_core::Json::object();
  qorv_core::Json default_config = qorv_core::Json::object();
  // What `_build_config` sets; counted in build_config_calls.
  qorv_core::Json builtin_config = qorv_core::Json::object();
};

class ScriptedLMInvoker final : public lm::BaseLMInvoker {
 public:
  explicit ScriptedLMInvoker(lm::BaseLMInvokerOptions options, ScriptedSettings settings = {})
      : BaseLMInvoker(std::move(options)), settings_(std::move(settings)) {
    _supported_attachments = settings_.supported_attachments;
    _supported_url_attachments = settings_.supported_url_attachments;
    _supported_native_tools = settings_.supported_native_tools;
    _supports_assistant_attachments = settings_.supports_assistant_attachments;
    _required_config = settings_.required_config;
    _default_config = settings_.default_config;
    finish_construction();
  }

  static std::shared_ptr<ScriptedLMInvoker> make(lm::BaseLMInvokerOptions options,
                                                 ScriptedSettings settings = {}) {
    return std::make_shared<ScriptedLMInvoker>(std::move(options), std::move(settings));
  }

  std::string class_name() const override { return settings_.class_name; }
  // A copy shares the script and the record of calls with its source.
  std::shared_ptr<lm::BaseLMInvoker> _copy() const override { return copy_of(*this); }

  // Appends one step; a call with no step left fails the test with a RuntimeError.
  ScriptedLMInvoker& script(ScriptedStep step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  std::size_t steps_left() const { return steps_.size(); }

  // Each message as its mapping form, so tests read what the provider was given.
  qorv_core::Json _format_messages(const std::vector<lm_schema::Message>& messages) const override {
    qorv_core::Json out = qorv_core::Json::array();
    for (const auto& m : messages) out.push_back(qorv_core::Json(m));
    return out;
  }

  void _build_config() override {
    ++build_config_calls;
    _builtin_config = settings_.builtin_config;
  }

  qorv_core::Task<lm_schema::LMOutput> _invoke(qorv_core::Json messages,
                                               const qorv_core::Json& config,
                                               lm::OutputTransformerChain* streamer,
                                               bool stream) override {
    ScriptedCall call{std::move(messages), config, stream, streamer != nullptr};
    calls.push_back(call);
    if (steps_.empty()) throw qorv_core::RuntimeError("The script has no step left.");
    ScriptedStep step = std::move(steps_.front());
    steps_.pop_front();
    if (step.delay > std::chrono::steady_clock::duration::zero()) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, step.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (stream && streamer != nullptr) {
      for (auto& event : step.events) {
        streamer->mark_first_chunk();
        co_await streamer->emit(std::move(event));
      }
    }
    if (step.error) std::rethrow_exception(step.error);
    if (step.respond) co_return co_await step.respond(call);
    co_return std::move(step.output);
  }

 private:
  struct Shared {
    std::vector<ScriptedCall> calls;
    std::deque<ScriptedStep> steps;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

 public:
  std::vector<ScriptedCall>& calls = shared_->calls;
  int build_config_calls = 0;

 private:
  ScriptedSettings settings_;
  std::deque<ScriptedStep>& steps_ = shared_->steps;
};

// An output holding one text.
inline lm_schema::LMOutput text_output(std::string text) {
  lm_schema::LMOutput out;
  out.add_text(std::move(text));
  return out;
}

}  // namespace qorv_testing
