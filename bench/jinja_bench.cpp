// Renders per second of a chat template over 20 messages, against Python's Jinja2 rendering
// the same template from a precompiled Template in the same run (tests/tools/jinja_bench.py);
// and the same conversation through the tokenizer and the prompt formatter, which parse the
// template once, beside building the environment and parsing on every call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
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

// A file that can't be opened gives an empty string, not an error. With kVariables that surfaces
// as a parse exception from nlohmann; with kTemplate it would just be an empty template.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both paths are set during static initialization. The code that reads them sits behind
// function-local statics or in benchmark bodies, so it first runs once main has started.
const std::string kTemplate = source_root() + "/tests/fixtures/jinja/chat/chatml_tools.jinja";
const std::string kVariables = source_root() + "/tests/fixtures/jinja/chat/conversation_20.json";

// Members initialize in declaration order, and the order matters: tmpl is parsed by env, and vars
// is converted from json. Keep each one below what it is built from.
struct Fixture {
  qorv_support::jinja::Environment env = qorv_support::jinja::make_chat_template_environment();
  qorv_support::jinja::Template tmpl = env.from_string(read_file(kTemplate));
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(read_file(kVariables));
  qorv_support::jinja::Value vars = qorv_support::jinja::Value::from_json(json);
};

// Built on first use. Callers fetch it ahead of their timing loop, so reading the files and
// parsing the template stay out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Renders from variables already converted to the engine's Value, so an iteration is the render
// alone. BM_RenderChatTemplateFromJson hands over the JSON instead, and the gap between the two is
// the cost of taking JSON on each call.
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
  // Read before the loop so that file access isn't timed; the environment is shared too, which
  // leaves only the parse.
  std::string source = read_file(kTemplate);
  for (auto _ : state) benchmark::DoNotOptimize(f.env.from_string(source));
}
BENCHMARK(BM_CompileChatTemplate);

// A model folder holding the benchmark's template and special tokens.
struct ModelFixture {
  // The process id keeps the folders of simultaneous runs apart.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qorv_jinja_bench_" + std::to_string(::getpid()));
  nlohmann::ordered_json variables = nlohmann::ordered_json::parse(read_file(kVariables));
  std::string source = read_file(kTemplate);
  // The member initializers have already run here, so source and variables are filled in when the
  // config is put together.
  ModelFixture() {
    std::filesystem::create_directories(dir);
    nlohmann::ordered_json config = {{"chat_template", source},
                                     {"bos_token", variables["bos_token"]},
                                     {"eos_token", variables["eos_token"]}};
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a tokenizer or formatter loads it.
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
  // Loaded outside the loop: the iterations reuse the template parsed here.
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
    // Constructed inside the loop on purpose, since the environment's set-up is part of the cost
    // being compared.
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
    // Content that isn't a string, such as null, becomes an empty text, so the turn still counts.
    std::string text = r["content"].is_string() ? r["content"].get<std::string>() : std::string();
    // Roles other than system and assistant fall through to user, which keeps the number of turns
    // equal to the conversation's.
    if (role == "system") messages.push_back(Message::system(text));
    else if (role == "assistant") messages.push_back(Message::assistant(text));
    else messages.push_back(Message::user(text));
  }
  for (auto _ : state) benchmark::DoNotOptimize(formatter.format(messages));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HuggingFaceFormat);

// Times batches of 100 renders so that reading the clock costs next to nothing per render. The
// loop ends after the first batch that passes 2 seconds, and the rate divides by the time really
// elapsed. At 50 microseconds a render, a batch takes 5 ms, so about 400 batches or 40,000 renders
// give roughly 20,000 per second.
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

// Returns 0 when the command can't be started or prints no matching line; main takes 0 as
// "unavailable" and skips the ratio, which would otherwise divide by it.
double python_rate() {
  std::string command = "/usr/bin/python3 " + source_root() + "/tests/tools/jinja_bench.py " + kTemplate + " " +
                        kVariables + " 2";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[256];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // A line that doesn't match leaves rate as it was, so other output from the script is ignored.
    std::sscanf(line, "python_renders_per_second %lf", &rate);
  }
  pclose(pipe);
  return rate;
}

// The nested-loop chat: 10,000 messages, every message visited once per message.
const char* const kNestedLoop = "{% for m in messages %}{% for n in messages %}{% endfor %}{% endfor %}";

// Even indices are user turns and odd ones assistant turns. Message 0 has 92 characters: 11 of
// prefix and 3 times 27 of filler.
nlohmann::ordered_json long_chat(int count) {
  auto messages = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    std::string content = "message " + std::to_string(i) + ": ";
    for (int k = 0; k < 3; ++k) content += "lorem ipsum dolor sit amet ";
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", content}});
  }
  return {{"messages", messages}};
}

// Crosses the pipe from child to parent as raw bytes, so it must stay trivially copyable: a
// std::string or pointer member would arrive as an address from another process.
struct RenderFigures {
  double seconds = 0;
  long peak_rss_bytes = 0;      // the child process's, data and program included
  long engine_peak_bytes = -1;  // the engine's own account of its peak
  bool ok = false;
};

// Renders in a child process, so its peak resident memory is the render's alone; the time is
// the fastest of `runs`.
RenderFigures render_in_child(const std::string& source, const nlohmann::ordered_json& json, int runs) {
  int fds[2];
  RenderFigures figures;
  if (::pipe(fds) != 0) return figures;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RenderFigures mine;
    try {
      auto env = qorv_support::jinja::make_chat_template_environment();
      auto tmpl = env.from_string(source);
      auto vars = qorv_support::jinja::Value::from_json(json);
      // Higher than any real render time, so the first run replaces it in the std::min below.
      mine.seconds = 1e9;
      for (int i = 0; i < runs; ++i) {
        qorv_support::jinja::RenderStats stats;
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tmpl.render_value(vars, stats));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        mine.seconds = std::min(mine.seconds, seconds);
        // Holds the last run's figure, while seconds holds the fastest run's.
        mine.engine_peak_bytes = static_cast<long>(stats.peak_memory);
      }
      mine.ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "render failed: %s\n", e.what());
    }
    // Sent even after a failed render, with ok still false. The child must then leave through
    // _exit: a normal exit would run the static destructors, and ModelFixture's would delete the
    // folder the parent still owns, and would also flush a second copy of buffered output.
    [[maybe_unused]] auto n = ::write(fds[1], &mine, sizeof mine);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end has to be closed by now; otherwise a child that died before writing
  // would leave this read waiting forever instead of seeing end of file.
  if (pid < 0 || ::read(fds[0], &figures, sizeof figures) != sizeof figures) figures.ok = false;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest of all
  // children waited for, the Python ones included.
  if (pid > 0) ::wait4(pid, &status, 0, &usage);
  // Set after the read, which overwrites the whole struct. Linux counts ru_maxrss in kilobytes:
  // 50,000 becomes 51,200,000 bytes, printed as 51.2 MB. If the fork failed, usage is still zero.
  figures.peak_rss_bytes = usage.ru_maxrss * 1024L;
  return figures;
}

// Renders of `source` here and in Jinja2, each in a process of its own.
void compare_render(const char* title, const std::string& source, const nlohmann::ordered_json& json, int runs) {
  const std::string dir = std::filesystem::temp_directory_path() / ("qorv_jinja_once_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Only the Python script needs these files; the C++ side gets the source and JSON from memory
  // through the fork.
  std::ofstream(dir + "/t.jinja") << source;
  std::ofstream(dir + "/v.json") << json.dump();
  RenderFigures cpp = render_in_child(source, json, runs);
  std::string command = "/usr/bin/python3 " + source_root() + "/tests/tools/jinja_memory_bench.py " + dir +
                        "/t.jinja " + dir + "/v.json " + std::to_string(runs);
  double py_seconds = 0;
  long py_peak = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      // Both patterns are tried on each line, so the script may print its two figures in either
      // order.
      std::sscanf(line, "python_render_seconds %lf", &py_seconds);
      std::sscanf(line, "python_peak_rss_bytes %ld", &py_peak);
    }
    pclose(pipe);
  }
  // Safe only after pclose, which waits for the script to finish reading the files.
  std::filesystem::remove_all(dir);
  std::printf("%s (fastest of %d):\n", title, runs);
  if (cpp.ok) {
    std::printf("  C++ seconds: %.4f, peak RSS: %.1f MB", cpp.seconds, cpp.peak_rss_bytes / 1e6);
    if (cpp.engine_peak_bytes >= 0) std::printf(", engine's peak account: %.2f MB", cpp.engine_peak_bytes / 1e6);
    std::printf("\n");
  } else {
    std::printf("  C++ render failed (peak RSS %.1f MB)\n", cpp.peak_rss_bytes / 1e6);
  }
  if (py_peak > 0) std::printf("  Python Jinja2 seconds: %.4f, peak RSS: %.1f MB\n", py_seconds, py_peak / 1e6);
  else std::printf("  Python Jinja2 figures unavailable\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // These comparisons follow the registered benchmarks whatever filter was given on the command
  // line.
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
  // 10,000 times 10,000 makes 100 million inner passes with an empty body, so a single run is
  // enough and the loop machinery is what gets measured.
  compare_render("nested loop over a 10,000-message chat", kNestedLoop, long_chat(10000), 1);
  // Repeating a one-character string 10^7 times yields about 10 MB of output, which makes this
  // case a test of how the result is held in memory.
  const nlohmann::ordered_json repeat_vars = {{"x", "a"}, {"n", 10000000}};
  compare_render("x * n, n = 10^7 from the data", "{{ x * n }}", repeat_vars, 20);
  return 0;
}
