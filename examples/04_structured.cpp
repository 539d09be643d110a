// 04_structured: an answer as a C++ struct. The response schema is a record type: a JSON
// Schema (its "title" names it to the provider, which requires a name) and the struct it is
// read back into; the output's structured_output() then holds that struct.
//
//   ./examples_04_structured "Tell me about Oslo."
//   OPENAI_API_KEY=sk-... ./examples_04_structured --model openai/gpt-4.1-mini "Bergen?"
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "examples/example_support.hpp"
#include "qorv_core/record.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace {

using qorv_core::Json;
using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;

struct City {
  std::string city;
  std::int64_t population = 0;
};
QORV_RECORD_JSON(City, city, population)

const Json kCitySchema = {{"title", "City"},
                          {"type", "object"},
                          {"properties",
                           {{"city", {{"type", "string"}}}, {"population", {{"type", "integer"}}}}},
                          {"required", {"city", "population"}},
                          {"additionalProperties", false}};

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::optional<std::string> base_url;
  std::string prompt;
};

int usage() {
  std::cerr << "usage: 04_structured [--model ID] [--base-url URL] PROMPT...\n"
               "  The default model is the local server at http://localhost:11434/v1 (a\n"
               "  placeholder key when OPENAI_API_KEY is unset).\n";
  return 2;
}

Task<int> ask(Args args) {
  qorv_core::Kwargs config;
  example::point_at(config, args.model, args.base_url);
  std::shared_ptr<lm::BaseLMInvoker> invoker =
      lm::build_lm_invoker(args.model, example::credentials_for(args.model), config);
  invoker->set_response_schema(qs::RecordType::of<City>("City", kCitySchema));

  qs::LMInput input = args.prompt;
  qs::LMOutput output = co_await invoker->invoke(std::move(input));
  std::optional<qs::StructuredOutput> structured = output.structured_output();
  if (!structured || !std::holds_alternative<qs::StructuredRecordPtr>(*structured)) {
    std::cerr << "The model gave no structured answer: " << output.text() << "\n";
    co_return 1;
  }
  // The record type's instance, as the struct it was declared with.
  auto record = std::dynamic_pointer_cast<const qs::TypedRecord<City>>(
      std::get<qs::StructuredRecordPtr>(*structured));
  const City& city = record->value;
  std::cout << city.city << " has " << city.population << " inhabitants.\n";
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
      args.prompt += (args.prompt.empty() ? "" : " ") + a;
    }
  }
  if (args.prompt.empty()) return usage();
  example::local_model_at(args.model, args.base_url);
  const auto url = example::url_called(args.model, args.base_url);
  return example::run(ask(std::move(args)), url);
}
