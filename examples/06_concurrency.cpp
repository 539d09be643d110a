// 06_concurrency: twenty calls at once on one io_context, one thread, one invoker.
// qorv_core::parallel_gather runs the tasks concurrently and gives their results in the order
// of the tasks; the first failure cancels the others and is raised. One invoker serves any
// number of calls at a time: its client is shared and its settings are not changed by a call.
//
//   ./examples_06_concurrency
//   OPENAI_API_KEY=sk-... ./examples_06_concurrency --model openai/gpt-4.1-mini --count 5
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "examples/example_support.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace {

using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::optional<std::string> base_url;
  int count = 20;
};

int usage() {
  std::cerr << "usage: 06_concurrency [--model ID] [--base-url URL] [--count N]\n"
               "  The default model is the local server at http://localhost:11434/v1 (a\n"
               "  placeholder key when OPENAI_API_KEY is unset).\n";
  return 2;
}

Task<std::string> square(std::shared_ptr<lm::BaseLMInvoker> invoker, int n) {
  qs::LMInput input = "What is " + std::to_string(n) + " squared? Answer with the number only.";
  qs::LMOutput output = co_await invoker->invoke(std::move(input));
  co_return output.text();
}

Task<int> run_all(Args args) {
  qorv_core::Kwargs config;
  example::point_at(config, args.model, args.base_url);
  std::shared_ptr<lm::BaseLMInvoker> invoker =
      lm::build_lm_invoker(args.model, example::credentials_for(args.model), config);
  std::vector<Task<std::string>> calls;
  for (int n = 1; n <= args.count; ++n) calls.push_back(square(invoker, n));
  std::vector<std::string> answers = co_await qorv_core::parallel_gather(std::move(calls));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::cout << (i + 1) << " squared: " << answers[i] << "\n";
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
    } else if (a == "--count" && i + 1 < argc) {
      args.count = std::stoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (args.count < 1) return usage();
  example::local_model_at(args.model, args.base_url);
  const auto url = example::url_called(args.model, args.base_url);
  return example::run(run_all(std::move(args)), url);
}
