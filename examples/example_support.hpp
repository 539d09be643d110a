// What the examples share: the local server's key and endpoint, what they print when a call
// fails, and how each runs its one coroutine.
//
// An invoker error's own text is the class's fixed message; what the provider said (its
// "Incorrect API key provided", or "Cannot connect to host:port") is in debug_info() under
// "original_message", and the status and body of a failed answer beside it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace example {

// The local OpenAI-compatible server (Ollama, vLLM) the examples ask by default.
inline constexpr const char* LOCAL_MODEL = "openai-chat-completions/http://localhost:11434/v1:llama3.2";

// A local server takes any key: a placeholder when OPENAI_API_KEY is unset; none otherwise,
// so each provider reads its own variable.
inline qorv_core::Value credentials_for(const std::string& model_id) {
  const char* key = std::getenv("OPENAI_API_KEY");
  if (model_id.starts_with("openai-chat-completions/") && (key == nullptr || *key == '\0')) {
    return qorv_core::Value(qorv_core::Secret("unused"));
  }
  return {};
}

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

// The constructor setting that points an invoker at `base_url`: Anthropic's client takes it
// among its client options, the others as "base_url".
// Without --model, the local server's model at --base-url: the id then carries the URL (a
// model id's URL is what the builder uses, before a base_url setting).
inline void local_model_at(std::string& model_id, const std::optional<std::string>& base_url) {
  if (base_url && model_id == LOCAL_MODEL) {
    model_id = "openai-chat-completions/" + *base_url + ":llama3.2";
  }
}

inline void point_at(qorv_core::Kwargs& config, const std::string& model_id,
                     const std::optional<std::string>& base_url) {
  if (!base_url) return;
  if (model_id.starts_with("anthropic/")) {
    qorv_core::Json client{{"base_url", *base_url}};
    if (const qorv_core::Value* given = config.find("model_kwargs")) {
      client.update(given->json());
    }
    config.set("model_kwargs", client);
  } else {
    config.set("base_url", *base_url);
  }
}

inline std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

inline std::string debug_text(const qorv_core::Json& info, std::string_view key) {
  auto it = info.is_object() ? info.find(key) : info.end();
  if (it == info.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The URL a call goes to, where the example knows it: the model id's, else `base_url`.
inline std::optional<std::string> url_called(const std::string& model_id,
                                             const std::optional<std::string>& base_url) {
  if (auto in_id = url_of(model_id)) return in_id;
  return base_url;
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
