// 02_streaming: an answer printed as it arrives, with each kind of stream event a caller
// filters on. Every event's `type` says what it carries:
//   "response" (text pieces), "thinking" (reasoning pieces, with --thinking), "code" (a tool
//   call's input as it streams, and code a provider runs), "activity" (a web search, an MCP
//   call: a mapping); a block's start and end add "_start" and "_end" ("thinking_start").
//
//   ./examples_02_streaming --thinking "Which is smaller, 9.11 or 9.8?"
//   ANTHROPIC_API_KEY=... ./examples_02_streaming --model anthropic/claude-sonnet-4-5
//       "What is the weather in Oslo?"                                (one command line)
//
// A get_weather tool is offered to the model, so it may answer with a tool call (which is
// printed, not run: 03_tools runs tools). The default model is the local server of 01_chat.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "examples/example_support.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

namespace {

using qorv_core::Json;
using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::optional<std::string> base_url;
  bool thinking = false;
  std::string prompt;
};

int usage() {
  std::cerr << "usage: 02_streaming [--model ID] [--base-url URL] [--thinking] PROMPT...\n"
               "  The default model is the local server at http://localhost:11434/v1 (a\n"
               "  placeholder key when OPENAI_API_KEY is unset).\n";
  return 2;
}

// Prints each event by its type: text as it comes, the other kinds tagged.
Task<void> print_event(const qorv_core::Event& event) {
  const std::string& type = event.type;
  if (type == "response") {
    std::cout << event.value.get<std::string>() << std::flush;
  } else if (type == "thinking_start") {
    std::cout << "[thinking] ";
  } else if (type == "thinking") {
    std::cout << event.value.get<std::string>();
  } else if (type == "thinking_end") {
    std::cout << "\n[/thinking]\n";
  } else if (type == "code") {
    std::cout << "[tool input] " << event.value.get<std::string>() << "\n";
  } else if (type == "activity") {
    std::cout << "[activity] " << event.value.dump() << "\n";
  }
  co_return;
}

Task<int> stream(Args args) {
  const qorv_core::Value credentials = example::credentials_for(args.model);
  qorv_core::Kwargs config;
  example::point_at(config, args.model, args.base_url);
  if (args.thinking) config.set("thinking", true);
  std::shared_ptr<lm::BaseLMInvoker> invoker = lm::build_lm_invoker(args.model, credentials, config);

  Json city{{"type", "object"},
            {"properties", {{"city", {{"type", "string"}}}}},
            {"required", {"city"}}};
  invoker->set_tools(std::vector<qorv_inference::schema::LMTool>{qorv_core::Tool::from_function(
      "get_weather", "The current weather in a city.", city,
      [](const Json&) { return Json("12 °C, cloudy"); })});

  lm::InvokeOptions options;
  options.event_emitter = std::make_shared<qorv_core::EventEmitter>(
      std::vector<qorv_core::EventHandler>{print_event});
  qorv_inference::schema::LMInput input = args.prompt;
  qorv_inference::schema::LMOutput output =
      co_await invoker->invoke(std::move(input), std::move(options));
  std::cout << "\n";
  // The whole answer is in the output too, the tool calls with their parsed arguments.
  for (const auto& call : output.tool_calls()) {
    std::cout << "Tool call: " << call.name << " " << call.args.dump() << "\n";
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
    } else if (a == "--thinking") {
      args.thinking = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.prompt += (args.prompt.empty() ? "" : " ") + a;
    }
  }
  if (args.prompt.empty()) return usage();
  example::local_model_at(args.model, args.base_url);
  const auto url = example::url_called(args.model, args.base_url);
  return example::run(stream(std::move(args)), url);
}
