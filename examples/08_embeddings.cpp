// 08_embeddings: texts to vectors, one request for all of them, and how alike they are.
// An embedding invoker returns one vector per content, in the order given.
//
//   ./examples_08_embeddings "a cat on a mat" "a kitten on a rug" "stock prices fell"
//   OPENAI_API_KEY=sk-... ./examples_08_embeddings --base-url https://api.openai.com/v1
//       --model text-embedding-3-small "first" "second"           (one command line)
//
// The default is a local OpenAI-compatible embeddings endpoint (Ollama, vLLM) at
// http://localhost:11434/v1 with the model nomic-embed-text, sent a placeholder key when
// OPENAI_API_KEY is unset.
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "examples/example_support.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"

namespace {

using qorv_core::Task;
namespace em = qorv_inference::em_invoker;
namespace qs = qorv_inference::schema;

struct Args {
  std::string model = "nomic-embed-text";
  std::string base_url = "http://localhost:11434/v1";
  std::vector<std::string> texts;
};

int usage() {
  std::cerr << "usage: 08_embeddings [--model NAME] [--base-url URL] TEXT TEXT...\n"
               "  Default: nomic-embed-text at http://localhost:11434/v1 (a placeholder key\n"
               "  when OPENAI_API_KEY is unset).\n";
  return 2;
}

double cosine(const qs::Vector& a, const qs::Vector& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return na == 0 || nb == 0 ? 0 : dot / std::sqrt(na * nb);
}

Task<int> embed(Args args) {
  em::OpenAIEMInvokerOptions options{.model_name = args.model, .base_url = args.base_url};
  const char* key = std::getenv("OPENAI_API_KEY");
  options.api_key = qorv_core::Secret(key != nullptr && *key != '\0' ? key : "unused");
  auto invoker = std::make_shared<em::OpenAIEMInvoker>(std::move(options));

  std::vector<qs::EMContent> contents(args.texts.begin(), args.texts.end());
  std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(contents));
  std::cout << vectors.size() << " vectors of " << vectors.front().size() << " dimensions\n";
  for (std::size_t i = 1; i < vectors.size(); ++i) {
    std::cout << std::fixed << std::setprecision(3) << cosine(vectors[0], vectors[i])
              << "  \"" << args.texts[0] << "\" ~ \"" << args.texts[i] << "\"\n";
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
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.texts.push_back(a);
    }
  }
  if (args.texts.size() < 2) return usage();
  const std::string url = args.base_url;
  return example::run(embed(std::move(args)), url);
}
