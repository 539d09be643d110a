// 10_tracing: every model call as a span, sent to an OpenTelemetry collector over OTLP/HTTP
// (JSON). Tracing is on once the application installs a tracer provider; until then spans
// cost nothing. Content (prompts, answers) is recorded on spans only where the content
// configuration allows it: --capture switches input and output text on.
//
//   ./examples_10_tracing --collector http://localhost:4318/v1/traces "Hello"
//   ./examples_10_tracing --capture "Hello"
//
// The default model is the local server of 01_chat; a collector (Jaeger, the OpenTelemetry
// Collector) listens on port 4318 for OTLP/HTTP.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "examples/example_support.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/observability/lm_trace_content.hpp"
#include "qorv_support/trace/otlp_http_exporter.hpp"
#include "qorv_support/trace/sdk.hpp"

namespace {

using qorv_core::Task;
namespace lm = qorv_inference::lm_invoker;
namespace trace = qorv_support::trace;

struct Args {
  std::string model = example::LOCAL_MODEL;
  std::optional<std::string> base_url;
  std::string collector = "http://localhost:4318/v1/traces";
  bool capture = false;
  std::string prompt;
};

int usage() {
  std::cerr << "usage: 10_tracing [--model ID] [--base-url URL] [--collector URL] [--capture] "
               "PROMPT...\n"
               "  The default model is the local server at http://localhost:11434/v1 (a\n"
               "  placeholder key when OPENAI_API_KEY is unset); the default collector\n"
               "  http://localhost:4318/v1/traces.\n";
  return 2;
}

// Spans go to the collector in batches from a worker thread.
std::shared_ptr<trace::SdkTracerProvider> install_tracing(const std::string& collector) {
  auto exporter = std::make_shared<trace::OtlpHttpSpanExporter>(
      trace::OtlpHttpExporterOptions{.endpoint = collector});
  auto provider = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource::create({{"service.name", "10_tracing"}}));
  provider->add_span_processor(std::make_shared<trace::BatchSpanProcessor>(exporter));
  trace::set_tracer_provider(provider);
  return provider;
}

Task<int> ask(Args args) {
  qorv_core::Kwargs config;
  example::point_at(config, args.model, args.base_url);
  std::shared_ptr<lm::BaseLMInvoker> invoker =
      lm::build_lm_invoker(args.model, example::credentials_for(args.model), config);
  qorv_inference::schema::LMInput input = args.prompt;
  qorv_inference::schema::LMOutput output = co_await invoker->invoke(std::move(input));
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
    } else if (a == "--base-url" && i + 1 < argc) {
      args.base_url = argv[++i];
    } else if (a == "--collector" && i + 1 < argc) {
      args.collector = argv[++i];
    } else if (a == "--capture") {
      args.capture = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.prompt += (args.prompt.empty() ? "" : " ") + a;
    }
  }
  if (args.prompt.empty()) return usage();
  std::shared_ptr<trace::SdkTracerProvider> provider = install_tracing(args.collector);
  // No content is recorded unless asked for.
  if (args.capture) {
    qorv_inference::observability::configure_lm_trace_content(
        {.input_text = true, .output_text = true});
  }
  example::local_model_at(args.model, args.base_url);
  const auto url = example::url_called(args.model, args.base_url);
  const int status = example::run(ask(std::move(args)), url);
  // Sends what is still queued before the program ends.
  provider->shutdown();
  return status;
}
