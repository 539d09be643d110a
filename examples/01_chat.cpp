// 01_chat: one question to any model named by its model id, answered in full or as a stream,
// with the token usage.
//
//   ./examples_01_chat "Why is the sky blue?"
//   OPENAI_API_KEY=sk-... ./examples_01_chat --model openai/gpt-4.1-mini --stream "Hello"
//   GROQ_API_KEY=gsk-... ./examples_01_chat --model groq/llama-3.1-8b-instant "Hello"
//   ./examples_01_chat --base-url http://localhost:8000/v1 "Hello"
//
// The default model is a local OpenAI-compatible server (Ollama, vLLM):
// openai-chat-completions/http://localhost:11434/v1:llama3.2, sent a placeholder key when
// OPENAI_API_KEY is unset. A provider's key comes from its variable (OPENAI_API_KEY,
// ANTHROPIC_API_KEY, GROQ_API_KEY, ...).
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "examples/example_support.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace {

using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;

constexpr const char* kLocalModel = "llama3.2";
constexpr const char* kLocalUrl = "http://localhost:11434/v1";

struct Args {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  bool stream = false;
  std::string prompt;

  // Without --model, the local server, at --base-url when given.
  std::string model_id() const {
    return model.value_or("openai-chat-completions/" + base_url.value_or(kLocalUrl) + ":" +
                          kLocalModel);
  }
  std::optional<std::string> url() const {
    if (auto in_id = example::url_of(model_id())) return in_id;
    return base_url;
  }
};

int usage() {
  std::cerr << "usage: 01_chat [--model ID] [--base-url URL] [--stream] PROMPT...\n"
               "  ID: a model id such as openai/gpt-4.1-mini or anthropic/claude-sonnet-4-5;\n"
               "      default openai-chat-completions/http://localhost:11434/v1:llama3.2,\n"
               "      sent a placeholder key when OPENAI_API_KEY is unset.\n"
               "  URL: without --model, the local server's endpoint; with it, the endpoint\n"
               "       of a provider that takes one (OpenAI, Anthropic, ...).\n"
               "  A provider's key comes from its variable (OPENAI_API_KEY, GROQ_API_KEY, ...).\n";
  return 2;
}

std::shared_ptr<lm::BaseLMInvoker> make_invoker(const Args& args) {
  const std::string id = args.model_id();
  const qorv_core::Value credentials = example::credentials_for(id);
  qorv_core::Kwargs config;
  if (args.model) example::point_at(config, id, args.base_url);
  return lm::build_lm_invoker(id, credentials, config);
}

Task<int> chat(Args args) {
  std::shared_ptr<lm::BaseLMInvoker> invoker = make_invoker(args);
  lm::InvokeOptions options;
  if (args.stream) {
    // Text pieces arrive as "response" events; thinking and tool input have their own types.
    qorv_core::EventHandler print = [](const qorv_core::Event& event) -> Task<void> {
      if (event.type == "response" && event.value.is_string()) {
        std::cout << event.value.get<std::string>() << std::flush;
      }
      co_return;
    };
    options.event_emitter =
        std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{print});
  }
  qorv_inference::schema::LMInput input = args.prompt;
  qorv_inference::schema::LMOutput output =
      co_await invoker->invoke(std::move(input), std::move(options));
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      args.model = argv[++i];
    } else if (a == "--base-url" && i + 1 < argc) {
      args.base_url = argv[++i];
    } else if (a == "--stream") {
      args.stream = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.prompt += (args.prompt.empty() ? "" : " ") + a;
    }
  }
  if (args.prompt.empty()) return usage();
  const std::optional<std::string> url = args.url();
  return example::run(chat(std::move(args)), url);
}
