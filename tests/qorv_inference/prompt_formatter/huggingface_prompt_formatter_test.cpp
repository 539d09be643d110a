/*
 * Renders stored conversations with the general formatter and with the Llama and Mistral presets,
 * and compares texts and error messages with expected.json. The fixture points HF_HUB_CACHE at the
 * hub folder of the fixtures, where the presets find their models by repository name; the general
 * formatter is mostly given folder paths. Further tests cover the namespace a preset adds, the
 * separator between texts, the wording and nesting of load errors, and template choice, which
 * fails at format and not at construction.
 */
#include "qorv_inference/prompt_formatter/huggingface_prompt_formatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/prompt_formatter/llama_prompt_formatter.hpp"
#include "qorv_inference/prompt_formatter/mistral_prompt_formatter.hpp"
#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/paths.hpp"

namespace huggingface_prompt_formatter_test {

using namespace qorv_inference::prompt_formatter;
using qorv_core::Json;
using qorv_inference::schema::Message;
using qorv_inference::schema::MessageContent;
using qorv_inference::schema::MessageRole;

const std::string ROOT = qorv_testing::fixtures_dir() + "/prompt_formatter";

class HuggingFacePromptFormatterTest : public ::testing::Test {
 protected:
  // The 1 overwrites a value already in the environment, so a developer's own cache is not read.
  void SetUp() override { setenv("HF_HUB_CACHE", (ROOT + "/hub").c_str(), 1); }
  void TearDown() override { unsetenv("HF_HUB_CACHE"); }
};

// A conversation of golden records as messages: a content with "---" becomes several texts,
// so the formatter's own separator has to join them back.
std::vector<Message> messages_of(const Json& records) {
  std::vector<Message> out;
  for (const auto& r : records) {
    std::vector<MessageContent> contents;
    std::string text = r["content"];
    std::size_t start = 0, at;
    // For "a---b" the first round stores "a" and moves start to 4; the rest, "b", is added after
    // the loop.
    while ((at = text.find("---", start)) != std::string::npos) {
      contents.emplace_back(text.substr(start, at - start));
      start = at + 3;
    }
    // Runs even when nothing is left, so an empty content still gives a message with one empty
    // text.
    contents.emplace_back(text.substr(start));
    out.push_back(Message::_create_message(
        qorv_core::enum_from_string<MessageRole>(r["role"].get<std::string>()), contents));
  }
  return out;
}

// Outputs of Python Jinja2 for the same templates and variables
// (tests/tools/gen_chat_template_golden.py).
TEST_F(HuggingFacePromptFormatterTest, RendersLikePythonJinja) {
  std::ifstream in(ROOT + "/expected.json");
  const Json golden = Json::parse(in);
  // The names carry no namespace, since the preset puts its own in front.
  LlamaPromptFormatter llama("Meta-Llama-3.1-8B-Instruct", "---");
  MistralPromptFormatter mistral("Mistral-7B-Instruct-v0.3", "---");
  for (const auto& [folder, rows] : golden["expected"].items()) {
    // Owns the formatter of a folder without a preset. It lives in the loop body beside f, so f
    // stays valid for the rows of that folder.
    std::unique_ptr<HuggingFacePromptFormatter> own;
    const HuggingFacePromptFormatter* f;
    if (folder.find("meta-llama") != std::string::npos)
      f = &llama;
    else if (folder.find("mistralai") != std::string::npos)
      f = &mistral;
    else
      f = (own = std::make_unique<HuggingFacePromptFormatter>(ROOT + "/" + folder, "---")).get();
    for (const auto& [name, row] : rows.items()) {
      SCOPED_TRACE(folder + " " + name);
      auto messages = messages_of(golden["conversations"][name]);
      // A row holds either the text or the message of the error the template raises; in the second
      // case a render that succeeds is a failure too.
      if (row.contains("text")) {
        EXPECT_EQ(f->format(messages), row["text"].get<std::string>());
      } else {
        try {
          f->format(messages);
          ADD_FAILURE() << "rendered";
        } catch (const qorv_support::jinja::Error& e) {
          EXPECT_EQ(e.message(), row["error"].get<std::string>());
        }
      }
    }
  }
}

TEST_F(HuggingFacePromptFormatterTest, PresetsPrefixTheirNamespace) {
  LlamaPromptFormatter llama;
  EXPECT_NE(
      llama.tokenizer->folder().string().find("models--meta-llama--Meta-Llama-3.1-8B-Instruct"),
      std::string::npos);
  MistralPromptFormatter mistral;
  EXPECT_EQ(mistral.tokenizer->special_tokens_map()["bos_token"], "<s>");
  EXPECT_EQ(mistral.content_separator, "\n");
  // A name that already has the namespace gets it a second time, and the doubled path shows in the
  // error's link.
  try {
    LlamaPromptFormatter twice("meta-llama/Meta-Llama-3.1-8B-Instruct");
    FAIL();
  } catch (const qorv_core::OSError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "(https://huggingface.co/meta-llama/meta-llama/Meta-Llama-3.1-8B-Instruct)"),
              std::string::npos);
  }
}

TEST_F(HuggingFacePromptFormatterTest, DefaultSeparatorJoinsTextsWithLineFeeds) {
  HuggingFacePromptFormatter f(ROOT + "/models/chatml");
  // The two user texts are joined with a line feed inside one message block, not turned into two
  // messages.
  auto out = f.format(
      {Message::system("S"), Message::user({std::string("Hello"), std::string("how are you?")})});
  EXPECT_EQ(out,
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHello\nhow are you?<|im_end|>\n");
}

TEST_F(HuggingFacePromptFormatterTest, LoadFailures) {
  try {
    HuggingFacePromptFormatter f("nobody/no-such-model");
    FAIL();
  } catch (const qorv_core::OSError& e) {
    const std::string expected =
        "Failed to load tokenizer because either the provided model name or path is incorrect\n"
        "or you have no access to the model's repository. Please make sure that:\n"
        "1. The model name or path is either a valid model name or a local folder.\n"
        "2. You have access to the model's repository "
        "(https://huggingface.co/nobody/no-such-model) "
        "(Only for gated models).\n"
        "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
        "   3.1. Install huggingface-hub: ```pip install huggingface-hub```\n"
        "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
        "   3.3. Enter your HuggingFace token.";
    EXPECT_EQ(e.what(), expected);
    // rethrow_if_nested does nothing when there is no nested exception, so this also proves that
    // the original load error is kept inside the new one.
    EXPECT_THROW(std::rethrow_if_nested(e), qorv_core::OSError);
  }
  // An empty folder has no tokenizer either.
  EXPECT_THROW(HuggingFacePromptFormatter(ROOT + "/hub"), qorv_core::OSError);
  {
    // The same folder loads in other tests, so the ImportError comes from the package being
    // reported as absent while this object lives.
    qorv_core::ScopedPackageAvailability missing("transformers", false);
    EXPECT_THROW(HuggingFacePromptFormatter(ROOT + "/models/chatml"), qorv_core::ImportError);
  }
}

TEST_F(HuggingFacePromptFormatterTest, TemplateChoiceErrorsAtFormat) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qorv_hf_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "nodefault");
  std::filesystem::create_directories(dir / "none");
  std::ofstream(dir / "nodefault" / "tokenizer_config.json")
      << R"({"chat_template": [{"name": "a", "template": "x"}, {"name": "b", "template": "y"}]})";
  std::ofstream(dir / "none" / "tokenizer_config.json") << R"({"eos_token": "</s>"})";
  // Loading succeeds although no template is called default. The choice is made in format, whose
  // error lists the names there are.
  HuggingFacePromptFormatter nodefault((dir / "nodefault").string());
  try {
    nodefault.format({});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Available template names are ['a', 'b']"),
              std::string::npos);
  }
  // This configuration has no chat template at all, and that too surfaces in format as a
  // ValueError.
  HuggingFacePromptFormatter none((dir / "none").string());
  EXPECT_THROW(none.format({}), qorv_core::ValueError);
  std::filesystem::remove_all(dir);
}

}  // namespace huggingface_prompt_formatter_test
