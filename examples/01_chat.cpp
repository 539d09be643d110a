// 01_chat: one question to a model over the OpenAI Responses API, answered in full or as a
// stream, with the token usage. The key is read from OPENAI_API_KEY.
//
//   OPENAI_API_KEY=sk-... ./examples_01_chat --model gpt-4.1 --stream "Why is the sky blue?"
//   ./examples_01_chat --base-url http://localhost:8000/v1 --model local "Hello"
//
// `--api chat-completions` speaks the Chat Completions API instead, by default to a local
// OpenAI-compatible server (Ollama, llama.cpp, vLLM) at http://localhost:11434/v1; `--api`
// with a provider name (deepseek, openrouter, groq, ...) reaches that provider with the key
// from its variable (DEEPSEEK_API_KEY, OPENROUTER_API_KEY, GROQ_API_KEY, ...).
//
//   ./examples_01_chat --api chat-completions --model llama3.2 "Hello"
//   DEEPSEEK_API_KEY=sk-... ./examples_01_chat --api deepseek --stream "Hello"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"

namespace {

using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;

struct Args {
  std::string api = "responses";
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  bool stream = false;
  std::string prompt;
};

// Errors are reported in one line.
std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

int usage() {
  std::cerr << "usage: 01_chat [--api responses|chat-completions|PROVIDER] [--model NAME] "
               "[--base-url URL] [--stream] PROMPT...\n";
  return 2;
}

std::optional<qorv_core::Secret> env_key(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return qorv_core::Secret(value);
}

// The invoker `--api` names; a ValueError for an unknown name or a missing setting.
std::shared_ptr<lm::BaseLMInvoker> make_invoker(const Args& args) {
  namespace schema = qorv_inference::schema;
  const std::string& api = args.api;
  auto model_or = [&](const char* fallback) { return args.model.value_or(fallback); };
  if (api == "responses") {
    lm::OpenAILMInvokerOptions o;
    o.model_name = model_or("gpt-4.1");
    if (args.base_url) o.base_url = *args.base_url;
    return std::make_shared<lm::OpenAILMInvoker>(std::move(o));
  }
  if (api == "chat-completions") {
    lm::OpenAIChatCompletionsLMInvokerOptions o;
    o.model_name = model_or("llama3.2");
    o.base_url = args.base_url.value_or("http://localhost:11434/v1");
    // A local server takes any key.
    o.api_key = env_key("OPENAI_API_KEY").value_or(qorv_core::Secret("unused"));
    return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
  }
  if (api == "deepseek") {
    lm::DeepSeekLMInvokerOptions o;
    o.model_name = model_or("deepseek-chat");
    if (args.base_url) o.base_url = *args.base_url;
    return std::make_shared<lm::DeepSeekLMInvoker>(std::move(o));
  }
  if (api == "openrouter") {
    lm::OpenRouterLMInvokerOptions o;
    o.model_name = model_or("openai/gpt-4o-mini");
    if (args.base_url) o.base_url = *args.base_url;
    return std::make_shared<lm::OpenRouterLMInvoker>(std::move(o));
  }
  if (api == "sea-lion") {
    lm::SeaLionLMInvokerOptions o;
    o.model_name = model_or("aisingapore/Gemma-SEA-LION-v4-27B-IT");
    if (args.base_url) o.base_url = *args.base_url;
    return std::make_shared<lm::SeaLionLMInvoker>(std::move(o));
  }
  if (api == "snowflake") {
    if (!args.base_url) throw qorv_core::ValueError("--api snowflake needs --base-url.");
    lm::SnowflakeLMInvokerOptions o;
    o.model_name = model_or("claude-sonnet-4-5");
    o.base_url = *args.base_url;
    return std::make_shared<lm::SnowflakeLMInvoker>(std::move(o));
  }
  if (api == "litellm") {
    lm::LiteLLMLMInvokerOptions o;
    o.model_id = model_or("openai/gpt-4o-mini");
    o.base_url = args.base_url.value_or("http://localhost:4000");
    return std::make_shared<lm::LiteLLMLMInvoker>(std::move(o));
  }
  // The compatible providers: their base URL and key variable from the table.
  for (const auto& row : lm::OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) {
    if (api != schema::to_string(row.provider)) continue;
    if (!args.model) throw qorv_core::ValueError("--api " + api + " needs --model.");
    lm::OpenAIChatCompletionsLMInvokerOptions o =
        lm::compatible_provider_options(row.provider, *args.model);
    if (args.base_url) o.base_url = *args.base_url;
    return std::make_shared<lm::OpenAIChatCompletionsLMInvoker>(std::move(o));
  }
  throw qorv_core::ValueError("Unknown --api '" + api + "'.");
}

Task<int> chat(Args args) {
  std::shared_ptr<lm::BaseLMInvoker> invoker = make_invoker(args);

  lm::InvokeOptions invoke_options;
  if (args.stream) {
    // Streamed text is printed as it arrives.
    qorv_core::EventHandler print = [](const qorv_core::Event& event) -> Task<void> {
      if (event.type == "response" && event.value.is_string()) {
        std::cout << event.value.get<std::string>() << std::flush;
      }
      co_return;
    };
    invoke_options.event_emitter =
        std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{print});
  }
  qorv_inference::schema::LMInput input = args.prompt;
  qorv_inference::schema::LMOutput output =
      co_await invoker->invoke(std::move(input), std::move(invoke_options));
  if (!args.stream) std::cout << output.text();
  std::cout << "\n";
  if (output.token_usage) {
    std::cout << "Tokens: input " << output.token_usage->input_tokens << ", output "
              << output.token_usage->output_tokens << "\n";
  } else {
    std::cout << "Tokens: not reported\n";
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--api" && i + 1 < argc) {
      args.api = argv[++i];
    } else if (a == "--model" && i + 1 < argc) {
      args.model = argv[++i];
    } else if (a == "--base-url" && i + 1 < argc) {
      args.base_url = argv[++i];
    } else if (a == "--stream") {
      args.stream = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usage();
  for (const auto& w : words) args.prompt += (args.prompt.empty() ? "" : " ") + w;

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, chat(std::move(args)), [&](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
      std::cerr << "Error " << e.class_code() << ": " << first_line(e.what()) << "\n";
    } catch (const qorv_core::TimeoutError& e) {
      // The retry's own time-out, which is no invoker error.
      std::cerr << "Timed out: " << first_line(e.what()) << "\n";
    } catch (const std::exception& e) {
      std::cerr << "Error: " << first_line(e.what()) << "\n";
    }
    status = 1;
  });
  io.run();
  return status;
}
