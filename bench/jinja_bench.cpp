// Renders per second of a chat template over 20 messages, against Python's Jinja2 rendering
// the same template from a precompiled Template in the same run (tests/tools/jinja_bench.py).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/jinja/jinja.hpp"

namespace {

// The repository root, from this file's own path.
std::string source_root() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/"));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kTemplate = source_root() + "/tests/fixtures/jinja/chat/chatml_tools.jinja";
const std::string kVariables = source_root() + "/tests/fixtures/jinja/chat/conversation_20.json";

struct Fixture {
  support::jinja::Environment env = support::jinja::make_chat_template_environment();
  support::jinja::Template tmpl = env.from_string(read_file(kTemplate));
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(read_file(kVariables));
  support::jinja::Value vars = support::jinja::Value::from_json(json);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RenderChatTemplate(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.tmpl.render_value(f.vars));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderChatTemplate);

void BM_RenderChatTemplateFromJson(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.tmpl.render(f.json));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderChatTemplateFromJson);

void BM_CompileChatTemplate(benchmark::State& state) {
  auto& f = fixture();
  std::string source = read_file(kTemplate);
  for (auto _ : state) benchmark::DoNotOptimize(f.env.from_string(source));
}
BENCHMARK(BM_CompileChatTemplate);

double cpp_rate(bool from_json) {
  auto& f = fixture();
  std::size_t count = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < 2.0) {
    for (int i = 0; i < 100; ++i) {
      benchmark::DoNotOptimize(from_json ? f.tmpl.render(f.json) : f.tmpl.render_value(f.vars));
    }
    count += 100;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return static_cast<double>(count) / elapsed;
}

double python_rate() {
  std::string command = "/usr/bin/python3 " + source_root() + "/tests/tools/jinja_bench.py " + kTemplate + " " +
                        kVariables + " 2";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[256];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "python_renders_per_second %lf", &rate);
  }
  pclose(pipe);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double cpp = cpp_rate(false);
  double cpp_json = cpp_rate(true);
  double py = python_rate();
  std::printf("chat template, 20 messages:\n");
  std::printf("  C++ renders/s (variables prepared once): %.0f\n", cpp);
  std::printf("  C++ renders/s (variables from JSON):     %.0f\n", cpp_json);
  if (py > 0) {
    std::printf("  Python Jinja2 renders/s:                 %.0f\n", py);
    std::printf("  ratio: %.1fx (%.1fx from JSON)\n", cpp / py, cpp_json / py);
  } else {
    std::printf("  Python Jinja2 rate unavailable\n");
  }
  return 0;
}
