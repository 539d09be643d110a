// A service of another project: one chat call to the model server whose base URL it is
// given, awaited on its own event loop, plus one thing from each layer, so a missing
// library, header or dependency fails the build or the run.
//
//   consumer http://127.0.0.1:PORT/v1
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/schema.hpp"
#include "qorv_inference/version.hpp"
#include "qorv_support/json/writer.hpp"

namespace {

namespace lm = qorv_inference::lm_invoker;

qorv_core::Task<std::string> ask(std::string base_url) {
  lm::OpenAIChatCompletionsLMInvokerOptions options;
  options.model_name = "consumer-model";
  options.api_key = qorv_core::Secret("unused");
  options.base_url = std::move(base_url);
  auto invoker = std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(options));
  qorv_inference::schema::LMInput input = std::string("Hello");
  qorv_inference::schema::LMOutput output = co_await invoker->invoke(std::move(input));
  co_return output.text();
}

qorv_core::Task<std::string> run(std::string base_url) {
  auto call = ask(std::move(base_url));
  co_return co_await qorv_core::with_timeout(std::move(call), 30.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: consumer BASE_URL\n", stderr);
    return 2;
  }
  boost::asio::io_context io;
  std::string answer;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run(argv[1]), [&](std::exception_ptr e, std::string value) {
    failure = e;
    answer = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);

  qorv_core::Json message;
  to_json(message, qorv_inference::schema::Message::user("Hello"));
  const qorv_clients::ProviderError error("RateLimitError", "slow down");
  const std::string line = std::string(qorv_inference::VERSION) + " " + answer + " " +
                           qorv_support::json::dumps_compact(message) + " " + error.class_name();
  std::puts(line.c_str());
  return answer == "Hello from the loopback server." && error.class_name() == "RateLimitError"
             ? 0
             : 1;
}
