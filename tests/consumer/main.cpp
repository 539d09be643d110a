// Uses one thing from each layer and awaits a coroutine on its own event loop, so a missing
// library, header or dependency fails the build or the run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/schema.hpp"
#include "qorv_inference/version.hpp"
#include "qorv_support/json/writer.hpp"

namespace {

qorv_core::Task<std::string> answer() {
  const auto model = qorv_inference::schema::ModelId::from_string("openai/gpt-5-nano");
  co_return model.to_string();
}

qorv_core::Task<std::string> run() {
  auto op = answer();
  co_return co_await qorv_core::with_timeout(std::move(op), 5.0);
}

}  // namespace

int main() {
  boost::asio::io_context io;
  std::string model;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run(), [&](std::exception_ptr e, std::string value) {
    failure = e;
    model = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);

  qorv_core::Json message;
  to_json(message, qorv_inference::schema::Message::user("Hello"));
  const qorv_clients::ProviderError error("RateLimitError", "slow down");
  const std::string line = std::string(qorv_inference::VERSION) + " " + model + " " +
                           qorv_support::json::dumps_compact(message) + " " + error.class_name();
  std::puts(line.c_str());
  return model == "openai/gpt-5-nano" && error.class_name() == "RateLimitError" ? 0 : 1;
}
