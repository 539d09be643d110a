// What every example prints when a call fails, and how it runs its one coroutine.
//
// An invoker error's own text is the class's fixed message; what the provider said (its
// "Incorrect API key provided", or "Cannot connect to host:port") is in debug_info() under
// "original_message", and the status and body of a failed answer beside it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace example {

// The base URL a model id carries ("openai-chat-completions/http://host/v1:model"), else
// none (the provider's own endpoint).
inline std::optional<std::string> url_of(const std::string& model_id) {
  try {
    auto id = qorv_inference::schema::ModelId::from_string(model_id);
    if (id.path && id.path->starts_with("http")) return id.path;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

inline std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

inline std::string debug_text(const qorv_core::Json& info, std::string_view key) {
  auto it = info.is_object() ? info.find(key) : info.end();
  if (it == info.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// One line each: the code and message, the provider's own message, the URL called.
inline void print_failure(const std::exception_ptr& error, const std::optional<std::string>& url) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    std::cerr << "Error " << e.class_code() << ": " << first_line(e.what()) << "\n";
    const qorv_core::Json& info = e.debug_info();
    if (auto said = debug_text(info, "original_message"); !said.empty()) {
      std::cerr << "Provider said: " << first_line(said) << "\n";
    }
    if (auto status = debug_text(info, "status_code"); !status.empty()) {
      std::cerr << "HTTP status: " << status << "\n";
    }
  } catch (const qorv_core::TimeoutError& e) {
    // The retry's attempt deadline: no invoker error.
    std::cerr << "Timed out: " << first_line(e.what()) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << first_line(e.what()) << "\n";
  }
  if (url) std::cerr << "URL: " << *url << "\n";
}

// Runs `main_task` on one io_context; its result is the exit code, a failure prints and
// gives 1.
inline int run(qorv_core::Task<int> main_task, std::optional<std::string> url) {
  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, std::move(main_task), [&](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    print_failure(error, url);
    status = 1;
  });
  io.run();
  return status;
}

}  // namespace example
