// Renders per second of a chat template over 20 messages, against Python's Jinja2 rendering
// the same template from a precompiled Template in the same run (tests/tools/jinja_bench.py);
// and the same conversation through the tokenizer and the prompt formatter, which parse the
// template once, beside building the environment and parsing on every call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "qorv_inference/prompt_formatter/chat_template_tokenizer.hpp"
#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"
#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/paths.hpp"

namespace {

// The repository root, wherever the program runs from (__FILE__ is relative to the build
// folder).
std::string source_root() {
  return qorv_testing::source_dir();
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
  qorv_support::jinja::Environment env = qorv_support::jinja::make_chat_template_environment();
  qorv_support::jinja::Template tmpl = env.from_string(read_file(kTemplate));
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(read_file(kVariables));
  qorv_support::jinja::Value vars = qorv_support::jinja::Value::from_json(json);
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

// A model folder holding the benchmark's template and special tokens.
struct ModelFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qorv_jinja_bench_" + std::to_string(::getpid()));
  nlohmann::ordered_json variables = nlohmann::ordered_json::parse(read_file(kVariables));
  std::string source = read_file(kTemplate);
  ModelFixture() {
    std::filesystem::create_directories(dir);
    nlohmann::ordered_json config = {{"chat_template", source},
                                     {"bos_token", variables["bos_token"]},
                                     {"eos_token", variables["eos_token"]}};
    std::ofstream(dir / "tokenizer_config.json") << config.dump();
  }
  ~ModelFixture() { std::filesystem::remove_all(dir); }
};

ModelFixture& model() {
  static ModelFixture m;
  return m;
}

using qorv_inference::prompt_formatter::ChatTemplateOptions;
using qorv_inference::prompt_formatter::ChatTemplateTokenizer;

// One apply_chat_template of a loaded tokenizer: the template was parsed at the load.
void BM_ApplyChatTemplate(benchmark::State& state) {
  auto& m = model();
  auto tok = ChatTemplateTokenizer::from_pretrained(m.dir.string());
  ChatTemplateOptions options;
  options.add_generation_prompt = true;
  const auto& messages = m.variables["messages"];
  for (auto _ : state) benchmark::DoNotOptimize(tok.apply_chat_template(messages, options));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyChatTemplate);

// What each apply_chat_template did before the template was kept: a new environment, a parse
// and a render of the JSON variables.
void BM_ApplyChatTemplateParsingEachCall(benchmark::State& state) {
  auto& m = model();
  for (auto _ : state) {
    const qorv_support::jinja::Environment env = qorv_support::jinja::make_chat_template_environment();
    benchmark::DoNotOptimize(env.from_string(m.source).render(m.variables));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyChatTemplateParsingEachCall);

// The prompt formatter over the same 20 turns (texts only; the template sees role and content).
void BM_HuggingFaceFormat(benchmark::State& state) {
  using qorv_inference::schema::Message;
  auto& m = model();
  qorv_inference::prompt_formatter::HuggingFacePromptFormatter formatter(m.dir.string());
  std::vector<Message> messages;
  for (const auto& r : m.variables["messages"]) {
    std::string role = r["role"];
    std::string text = r["content"].is_string() ? r["content"].get<std::string>() : std::string();
    if (role == "system") messages.push_back(Message::system(text));
    else if (role == "assistant") messages.push_back(Message::assistant(text));
    else messages.push_back(Message::user(text));
  }
  for (auto _ : state) benchmark::DoNotOptimize(formatter.format(messages));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HuggingFaceFormat);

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
