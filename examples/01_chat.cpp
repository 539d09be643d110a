// 01_chat: one question to a model over the OpenAI Responses API, answered in full or as a
// stream, with the token usage. The key is read from OPENAI_API_KEY.
//
//   OPENAI_API_KEY=sk-... ./examples_01_chat --model gpt-4.1 --stream "Why is the sky blue?"
//   ./examples_01_chat --base-url http://localhost:8000/v1 --model local "Hello"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"

namespace {

using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;

struct Args {
  std::string model = "gpt-4.1";
  std::optional<std::string> base_url;
  bool stream = false;
  std::string prompt;
};

int usage() {
  std::cerr << "usage: 01_chat [--model NAME] [--base-url URL] [--stream] PROMPT...\n";
  return 2;
}

Task<int> chat(Args args) {
  lm::OpenAILMInvokerOptions options;
  options.model_name = args.model;
  if (args.base_url) options.base_url = *args.base_url;
  auto invoker = std::make_shared<lm::OpenAILMInvoker>(std::move(options));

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
    if (a == "--model" && i + 1 < argc) {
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
      std::cerr << "Error " << e.class_code() << ": " << e.what() << "\n";
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << "\n";
    }
    status = 1;
  });
  io.run();
  return status;
}
