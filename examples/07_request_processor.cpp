// 07_request_processor: a request from template values, with a conversation history and
// fallback models tried in turn when a model fails with a provider error or a time-out.
// Models are named by model id; a provider's key comes from its variable (GROQ_API_KEY, ...).
//
//   ./examples_07_request_processor --language Norwegian "What is a fjord?"
//   ./examples_07_request_processor --model groq/llama-3.1-8b-instant
//       --fallback openai/gpt-4.1-mini "What is a fjord?"   (one command line)
//
// The default model is a local OpenAI-compatible server (Ollama, vLLM) at
// http://localhost:11434/v1; with OPENAI_API_KEY unset it is sent a placeholder key.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "examples/example_support.hpp"
#include "qorv_inference/request_processor/build_lm_request_processor.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"

namespace {

using qorv_core::Task;
namespace rp = qorv_inference::request_processor;

constexpr const char* kSystem = "You are a concise assistant. Answer in {language}.";
constexpr const char* kUser = "{question}";

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::vector<std::string> fallbacks;
  std::string language = "English";
  std::string question;
};

int usage() {
  std::cerr << "usage: 07_request_processor [--model ID] [--fallback ID]... [--language NAME] "
               "QUESTION...\n";
  return 2;
}

std::shared_ptr<rp::LMRequestProcessor> processor_for(const std::string& model_id) {
  return rp::build_lm_request_processor(model_id, example::credentials_for(model_id), std::nullopt, kSystem,
                                        kUser);
}

Task<int> ask(Args args) {
  std::vector<std::shared_ptr<rp::LMRequestProcessor>> fallbacks;
  for (const auto& id : args.fallbacks) fallbacks.push_back(processor_for(id));
  std::shared_ptr<rp::LMRequestProcessor> primary = processor_for(args.model);
  rp::FallbackLMRequestProcessor processor(primary->prompt_builder, primary->lm_invoker,
                                           std::move(fallbacks));

  // The conversation so far goes between the system message and the question.
  rp::ProcessOptions options;
  options.history = {qorv_inference::schema::Message::user(std::string("Keep answers short.")),
                     qorv_inference::schema::Message::assistant(std::string("Understood."))};
  qorv_core::Json values{{"language", args.language}, {"question", args.question}};
  qorv_inference::schema::LMOutput output =
      co_await processor.process(std::move(values), std::move(options));
  std::cout << output.text() << "\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      args.model = argv[++i];
    } else if (a == "--fallback" && i + 1 < argc) {
      args.fallbacks.emplace_back(argv[++i]);
    } else if (a == "--language" && i + 1 < argc) {
      args.language = argv[++i];
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.question += (args.question.empty() ? "" : " ") + a;
    }
  }
  if (args.question.empty()) return usage();

  // The last model's error; the earlier ones were logged as warnings.
  const auto url = example::url_of(args.model);
  return example::run(ask(std::move(args)), url);
}
