// 05_errors: how a call fails, and how a service tells the failures apart.
//   - By class: every provider failure is a BaseInvokerError subclass (ProviderAuthError,
//     ProviderRateLimitError, APIConnectionError, ...), each with a fixed code
//     ("QORV-INF-AUTH") that class_code() gives, for logs and metrics.
//   - The provider's own message ("Incorrect API key provided") is not the error's text: it
//     is in debug_info() under "original_message"; verbose() prints every entry.
//   - Two time-out classes: the retry configuration's time-out bounds each attempt and ends
//     it with qorv_core::TimeoutError (no invoker error); a shorter client time-out in
//     model_kwargs (Anthropic, Perplexity, TypeSafe) ends a wait with APITimeoutError.
//   - Cancellation through Asio: a call raced against a timer with `||` is cancelled when
//     the timer wins, and returns nothing.
//
//   ./examples_05_errors --timeout 5 "Hello"
//   ./examples_05_errors --model anthropic/claude-sonnet-4-5 --client-timeout 0.5 "Hello"
//   ./examples_05_errors --cancel-after-ms 100 "Write a long story"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "examples/example_support.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace {

using qorv_core::Json;
using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;
namespace ex = qorv_inference::exceptions;

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::optional<std::string> base_url;
  double timeout = 30;  // the retry configuration's default
  std::optional<double> client_timeout;
  std::optional<int> cancel_after_ms;
  std::string prompt;
};

int usage() {
  std::cerr << "usage: 05_errors [--model ID] [--base-url URL] [--timeout SECONDS]\n"
               "                 [--client-timeout SECONDS] [--cancel-after-ms MS] PROMPT...\n"
               "  The default model is the local server at http://localhost:11434/v1 (a\n"
               "  placeholder key when OPENAI_API_KEY is unset).\n";
  return 2;
}

std::shared_ptr<lm::BaseLMInvoker> make_invoker(const Args& args) {
  qorv_core::Kwargs config;
  // One attempt (no retry), bounded by the time-out.
  config.set("retry_config", Json{{"max_retries", 0}, {"timeout", args.timeout}});
  if (args.client_timeout) config.set("model_kwargs", Json{{"timeout", *args.client_timeout}});
  example::point_at(config, args.model, args.base_url);
  return lm::build_lm_invoker(args.model, example::credentials_for(args.model), config);
}

// Says how the call ended; the exit code is 0 only for an answer.
int report(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ex::ProviderRateLimitError& e) {
    // By class: a rate limit may say when to try again.
    std::cout << "Rate limited (" << e.class_code() << ")";
    if (auto r = e.recovery(); r && r->retry_after_seconds) {
      std::cout << ", retry after " << *r->retry_after_seconds << " s";
    }
    std::cout << "\n";
  } catch (const ex::APITimeoutError& e) {
    std::cout << "Client time-out (" << e.class_code() << ")\n";
  } catch (const ex::BaseInvokerError& e) {
    // By code, for the rest.
    const std::string code = e.class_code();
    if (code == "QORV-INF-AUTH") {
      std::cout << "Check the key (" << code << ")\n";
    } else if (code == "QORV-INF-API-CONNECTION") {
      std::cout << "No connection (" << code << ")\n";
    } else {
      std::cout << "Provider error (" << code << ")\n";
    }
    std::cout << "Provider said: "
              << example::debug_text(e.debug_info(), "original_message") << "\n";
    std::cout << e.verbose() << "\n";
  } catch (const qorv_core::TimeoutError& e) {
    std::cout << "Attempt time-out: " << e.what() << "\n";
  }
  return 1;
}

Task<int> call(Args args) {
  std::shared_ptr<lm::BaseLMInvoker> invoker = make_invoker(args);
  qorv_inference::schema::LMInput input = args.prompt;
  std::exception_ptr failure;
  try {
    if (args.cancel_after_ms) {
      using namespace boost::asio::experimental::awaitable_operators;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(*args.cancel_after_ms));
      // The first to finish cancels the other.
      auto first = co_await (invoker->invoke(std::move(input)) ||
                             timer.async_wait(boost::asio::use_awaitable));
      if (first.index() == 1) {
        std::cout << "Cancelled: no answer within " << *args.cancel_after_ms << " ms\n";
        co_return 1;
      }
      std::cout << std::get<0>(first).text() << "\n";
    } else {
      qorv_inference::schema::LMOutput output = co_await invoker->invoke(std::move(input));
      std::cout << output.text() << "\n";
    }
    co_return 0;
  } catch (const ex::BaseInvokerError&) {
    failure = std::current_exception();
  } catch (const qorv_core::TimeoutError&) {
    failure = std::current_exception();
  }
  const int status = report(failure);
  if (auto url = example::url_called(args.model, args.base_url)) std::cout << "URL: " << *url << "\n";
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      args.model = argv[++i];
    } else if (a == "--base-url" && i + 1 < argc) {
      args.base_url = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      args.timeout = std::stod(argv[++i]);
    } else if (a == "--client-timeout" && i + 1 < argc) {
      args.client_timeout = std::stod(argv[++i]);
    } else if (a == "--cancel-after-ms" && i + 1 < argc) {
      args.cancel_after_ms = std::stoi(argv[++i]);
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.prompt += (args.prompt.empty() ? "" : " ") + a;
    }
  }
  if (args.prompt.empty()) return usage();
  example::local_model_at(args.model, args.base_url);
  const auto url = example::url_called(args.model, args.base_url);
  return example::run(call(std::move(args)), url);
}
