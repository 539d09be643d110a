/*
 * Checks how the chat templates of model folders are picked, parsed and rendered, mostly against
 * texts stored in expected.json. golden() reads that file, options_of turns a stored case into the
 * options struct, and the tokenizer loaded from the named folder must return the stored text. The
 * remaining tests work on generated conversations or a temporary model folder and cover loop and
 * output bounds, refused options, a template that does not parse and renders on several threads.
 */
#include "qorv_inference/prompt_formatter/chat_template_tokenizer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"
#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/paths.hpp"

namespace chat_template_tokenizer_test {

using qorv_core::Json;
using qorv_inference::prompt_formatter::ChatTemplateOptions;
using qorv_inference::prompt_formatter::ChatTemplateTokenizer;
using qorv_inference::prompt_formatter::HuggingFacePromptFormatter;
using qorv_inference::schema::Message;

const std::string ROOT = qorv_testing::fixtures_dir() + "/prompt_formatter";

Json golden() {
  std::ifstream in(ROOT + "/expected.json");
  return Json::parse(in);
}

// A key missing from the case leaves the field at its default instead of setting an empty value.
// The difference matters for tools: an empty list still counts as given when a template is chosen.
ChatTemplateOptions options_of(const Json& o) {
  ChatTemplateOptions out;
  if (o.contains("tools")) out.tools = o["tools"];
  if (o.contains("documents")) out.documents = o["documents"];
  out.add_generation_prompt = o.value("add_generation_prompt", false);
  if (o.contains("variables")) out.variables = o["variables"];
  out.template_name = o.value("template_name", "");
  return out;
}

// The conversation the golden script builds for its long case.
Json long_conversation(int count) {
  Json messages = Json::array();
  for (int i = 0; i < count; ++i) {
    Json m = Json::object();
    // Even positions are the user's: a count of 3 gives user m0, assistant m1, user m2.
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "m" + std::to_string(i);
    messages.push_back(std::move(m));
  }
  return messages;
}

// A model folder of one test, removed with the fixture.
class TempModel {
 public:
  // The process id keeps parallel test processes apart, and the counter keeps the folders of one
  // process apart.
  explicit TempModel(const std::string& config)
      : dir_(std::filesystem::temp_directory_path() /
             ("qorv_tok_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    std::filesystem::create_directories(dir_);
    // The unnamed stream is destroyed at the end of this statement, which flushes the file before
    // a tokenizer can read it.
    std::ofstream(dir_ / "tokenizer_config.json") << config;
  }
  ~TempModel() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

// Tools, documents, a generation prompt, extra variables and template names, as Python
// Jinja2 renders them (tests/tools/gen_chat_template_golden.py).
TEST(ChatTemplateTokenizer, CallsRenderLikePythonJinja) {
  const Json g = golden();
  for (const auto& [name, call] : g["calls"].items()) {
    SCOPED_TRACE(name);
    auto tok =
        ChatTemplateTokenizer::from_pretrained(ROOT + "/" + call["folder"].get<std::string>());
    EXPECT_EQ(tok.apply_chat_template(call["messages"], options_of(call["options"])),
              call["text"].get<std::string>());
  }
}

// Thousands of messages through a template that loops over them inside a loop over them: the
// bounds grow with the conversation. With the growth turned off, the caller's bounds hold.
TEST(ChatTemplateTokenizer, LongConversationThroughNestedLoops) {
  const Json g = golden();
  const Json messages = long_conversation(g["long"]["messages"].get<int>());
  const std::string folder = ROOT + "/" + g["long"]["folder"].get<std::string>();
  auto tok = ChatTemplateTokenizer::from_pretrained(folder);
  EXPECT_EQ(tok.apply_chat_template(messages), g["long"]["text"].get<std::string>());

  qorv_support::jinja::Limits fixed;
  // With growth off, 200 messages need about 200 x 200 = 40,000 inner passes and break the limit
  // of 10,000, while 4 messages need about 16.
  fixed.max_loop_iterations = 10000;
  fixed.loop_iterations_per_item = 0;
  auto bounded = ChatTemplateTokenizer::from_pretrained(folder, fixed);
  EXPECT_THROW(bounded.apply_chat_template(long_conversation(200)), qorv_support::jinja::SecurityError);
  // The template numbers turns within their role, so four messages come out as u0 a0 u1 a1 and not
  // as their contents m0 to m3.
  EXPECT_EQ(bounded.apply_chat_template(long_conversation(4)), "u0 a0 u1 a1");
}

// The formatter hands its limits to every render.
TEST(ChatTemplateTokenizer, FormatterPassesItsLimits) {
  qorv_support::jinja::Limits tight;
  // The chatml text for this message is far longer than 10, and a growth of 0 keeps the size of
  // the input from raising that bound.
  tight.max_output = 10;
  tight.output_per_byte = 0;
  const std::vector<Message> messages = {Message::user("Hello")};
  HuggingFacePromptFormatter f(ROOT + "/models/chatml", "\n", tight);
  EXPECT_THROW(f.format(messages), qorv_support::jinja::SecurityError);
  HuggingFacePromptFormatter roomy(ROOT + "/models/chatml");
  EXPECT_EQ(roomy.format(messages),
            "<|im_start|>system\nYou are a helpful "
            "assistant.<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n");
}

TEST(ChatTemplateTokenizer, RefusesBadOptions) {
  auto single = ChatTemplateTokenizer::from_pretrained(ROOT + "/models/chatml");
  auto named = ChatTemplateTokenizer::from_pretrained(ROOT + "/models/named");
  const Json messages = Json::array();
  struct Case {
    const char* what;
    // A reference, so single and named have to outlive the list of cases.
    const ChatTemplateTokenizer& tok;
    ChatTemplateOptions options;
  };
  std::vector<Case> cases;
  // The render supplies these names itself, so a variable of the same name is refused even when
  // its own option is unset.
  for (const char* key : {"messages", "tools", "documents", "add_generation_prompt"}) {
    ChatTemplateOptions o;
    o.variables[key] = 1;
    cases.push_back({key, single, o});
  }
  ChatTemplateOptions not_mapping;
  not_mapping.variables = Json::array({1});
  cases.push_back({"variables not a mapping", single, not_mapping});
  ChatTemplateOptions unknown_name;
  unknown_name.template_name = "nope";
  cases.push_back({"unknown template name", named, unknown_name});
  cases.push_back({"a name for a model with one template", single, unknown_name});
  for (const auto& c : cases) {
    EXPECT_THROW(c.tok.apply_chat_template(messages, c.options), qorv_core::ValueError) << c.what;
  }
}

// Templates are parsed at the load; one that does not parse fails each render that picks it,
// with the engine's own error, and leaves the model's other templates usable.
TEST(ChatTemplateTokenizer, BrokenTemplateFailsItsRendersNotTheLoad) {
  TempModel model(
      R"({"chat_template": [{"name": "default", "template": "{% if %}"}, {"name": "tool_use", "template": "ok"}]})");
  auto tok = ChatTemplateTokenizer::from_pretrained(model.path());
  // Rendering twice shows that the failure stays with the template and is not used up by the first
  // error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(tok.apply_chat_template(Json::array()), qorv_support::jinja::TemplateSyntaxError);
  }
  ChatTemplateOptions o;
  o.tools = Json::array();
  EXPECT_EQ(tok.apply_chat_template(Json::array(), o), "ok");
}

// One tokenizer, and its copies, render on several threads at once.
TEST(ChatTemplateTokenizer, ConcurrentRendersShareTheParsedTemplate) {
  auto tok = ChatTemplateTokenizer::from_pretrained(ROOT + "/models/functions");
  const Json messages = long_conversation(20);
  const std::string want = tok.apply_chat_template(messages);
  std::vector<std::thread> threads;
  // One slot for each thread, written by that thread alone, so the counts need no lock; they are
  // read after the joins.
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // copy is made while the closure is built, on the main thread, whereas t is taken by value
    // because the loop goes on changing it.
    threads.emplace_back([&, t, copy = tok] {
      for (int i = 0; i < 50; ++i) matches[t] += copy.apply_chat_template(messages) == want;
    });
  }
  for (auto& th : threads) th.join();
  for (int m : matches) EXPECT_EQ(m, 50);
}

}  // namespace chat_template_tokenizer_test
