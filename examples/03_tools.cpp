// 03_tools: a tool loop with two C++ tools. The invoker sends the tools with the question,
// runs the calls the model asks for (several at once, concurrently), sends the results back
// and repeats until the model answers in text. `max_calls` above 1 turns the loop on: it is
// the most model calls one invocation may make (1, the default, returns the tool calls
// unexecuted).
//
//   ./examples_03_tools "What is the weather in Oslo, and what time is it there?"
//   OPENAI_API_KEY=sk-... ./examples_03_tools --model openai/gpt-4.1-mini "Weather in Oslo?"
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "examples/example_support.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace {

using qorv_core::Json;
using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::optional<std::string> base_url;
  std::string prompt;
};

int usage() {
  std::cerr << "usage: 03_tools [--model ID] [--base-url URL] PROMPT...\n"
               "  The default model is the local server at http://localhost:11434/v1 (a\n"
               "  placeholder key when OPENAI_API_KEY is unset).\n";
  return 2;
}

const Json kCitySchema = {{"type", "object"},
                          {"properties", {{"city", {{"type", "string"}}}}},
                          {"required", {"city"}}};

// A tool is a name, a description, a JSON Schema of its arguments and a function of them;
// a thrown error is sent back to the model as the tool's result.
std::vector<qorv_inference::schema::LMTool> tools() {
  auto weather = qorv_core::Tool::from_function(
      "get_weather", "The current weather in a city.", kCitySchema, [](const Json& args) {
        std::cout << "[tool] get_weather(" << args.at("city").get<std::string>() << ")\n";
        return Json{{"temperature_c", 12}, {"sky", "cloudy"}};
      });
  auto time = qorv_core::Tool::from_function(
      "get_local_time", "The local time in a city, as HH:MM.", kCitySchema, [](const Json& args) {
        std::cout << "[tool] get_local_time(" << args.at("city").get<std::string>() << ")\n";
        return Json("14:05");
      });
  return {weather, time};
}

Task<int> ask(Args args) {
  qorv_core::Kwargs config;
  example::point_at(config, args.model, args.base_url);
  std::shared_ptr<lm::BaseLMInvoker> invoker =
      lm::build_lm_invoker(args.model, example::credentials_for(args.model), config);
  invoker->set_tools(tools());

  lm::InvokeOptions options;
  options.max_calls = 5;  // the loop: up to five model calls
  qorv_inference::schema::LMInput input = args.prompt;
  qorv_inference::schema::LMOutput output =
      co_await invoker->invoke(std::move(input), std::move(options));
  std::cout << output.text() << "\n";
  // Calls the model still asked for when max_calls ran out come back unexecuted.
  for (const auto& call : output.tool_calls()) {
    std::cout << "Unanswered tool call: " << call.name << "\n";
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
      args.prompt += (args.prompt.empty() ? "" : " ") + a;
    }
  }
  if (args.prompt.empty()) return usage();
  example::local_model_at(args.model, args.base_url);
  const auto url = example::url_called(args.model, args.base_url);
  return example::run(ask(std::move(args)), url);
}
