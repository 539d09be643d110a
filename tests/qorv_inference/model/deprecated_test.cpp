/*
 * Checks the model-name constants and the warnings that deprecated ones log when read. A read of a
 * bound constant, by conversion or by value(), logs one warning per qualified name until
 * Deprecated::reset_warnings() clears the record. That record outlives a single test, so the
 * fixture resets it on both sides and captures the log in between. Other tests cover the reason
 * texts made by the factories and the published tables of names and values.
 */
#include "qorv_inference/model/deprecated.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/model.hpp"

namespace qorv_inference::model {
namespace {

using qorv_core::LogCapture;
using qorv_core::LogLevel;

// The reset before a test keeps earlier reads from swallowing an expected warning, and the one
// after it lets later tests start fresh. Each test gets its own capture, so the counts start at
// zero.
class DeprecatedTest : public ::testing::Test {
 protected:
  void SetUp() override { Deprecated::reset_warnings(); }
  void TearDown() override { Deprecated::reset_warnings(); }
  LogCapture capture;
};

TEST_F(DeprecatedTest, FirstReadWarnsOnceUntilReset) {
  // The conversion to std::string is the read that triggers the warning; the second one below
  // returns the same value without logging.
  const std::string first = lm::AnthropicLM::CLAUDE_OPUS_4;
  EXPECT_EQ(first, "claude-opus-4-0");
  const std::string second = lm::AnthropicLM::CLAUDE_OPUS_4;
  EXPECT_EQ(second, "claude-opus-4-0");
  // The logger name follows the module of the class, and the text carries the qualified constant
  // name, the value and the reason.
  EXPECT_EQ(capture.texts("qorv_inference.model.lm.anthropic_lm", LogLevel::WARNING),
            std::vector<std::string>{"Model constant 'AnthropicLM.CLAUDE_OPUS_4' (claude-opus-4-0) "
                                     "is deprecated. Retired June 15, 2026."});
  // Same retirement date, its own once-only warning.
  (void)lm::AnthropicLM::CLAUDE_SONNET_4.value();
  // One record from CLAUDE_OPUS_4 and one from CLAUDE_SONNET_4; the repeated read added none.
  EXPECT_EQ(capture.records("qorv_inference.model.lm.anthropic_lm").size(), 2u);

  Deprecated::reset_warnings();
  (void)lm::AnthropicLM::CLAUDE_OPUS_4.value();
  // After the reset the same constant warns again, which takes the total from 2 to 3.
  EXPECT_EQ(capture.records("qorv_inference.model.lm.anthropic_lm").size(), 3u);
}

// A read through an object and one through the class count as the same constant, so two reads give
// one warning.
TEST_F(DeprecatedTest, ReadThroughAnInstanceSharesTheState) {
  lm::XAILM instance;
  EXPECT_EQ(std::string(instance.GROK_4_0709), "grok-4-0709");
  EXPECT_EQ(std::string(lm::XAILM::GROK_4_0709), "grok-4-0709");
  EXPECT_EQ(capture.texts("qorv_inference.model.lm.xai_lm", LogLevel::WARNING),
            std::vector<std::string>{"Model constant 'XAILM.GROK_4_0709' (grok-4-0709) is "
                                     "deprecated. Superseded by grok-4.5 / grok-4.6."});
}

// If the value were the key, the second constant would stay silent, because both hold
// "gemini-embedding-2-preview". The third read repeats the first name and adds nothing, so three
// reads give two warnings.
TEST_F(DeprecatedTest, KeyIsTheQualifiedNameNotTheValue) {
  // Same value, two constants: two warnings.
  (void)em::GoogleEM::GEMINI_EMBEDDING_2.value();
  (void)em::GoogleEM::GEMINI_EMBEDDING_2_PREVIEW.value();
  (void)em::GoogleEM::GEMINI_EMBEDDING_2.value();
  const auto texts = capture.texts("qorv_inference.model.em.google_em", LogLevel::WARNING);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "Model constant 'GoogleEM.GEMINI_EMBEDDING_2' (gemini-embedding-2-preview) is "
            "deprecated. Superseded by gemini-embedding-001.");
  EXPECT_EQ(texts[1],
            "Model constant 'GoogleEM.GEMINI_EMBEDDING_2_PREVIEW' (gemini-embedding-2-preview) is "
            "deprecated. Superseded by gemini-embedding-001.");
}

TEST_F(DeprecatedTest, UnboundDescriptorWarnsOnEveryRead) {
  // Built directly, not as a member of a model class, so it has no qualified name. The name shows
  // as '' in the message, and the once-only rule does not apply. The caller of get() supplies the
  // logger name.
  const Deprecated loose("m-1", "Superseded by m-2.");
  EXPECT_EQ(loose.name(), "");
  EXPECT_EQ(loose.get("some.module"), "m-1");
  EXPECT_EQ(loose.get("some.module"), "m-1");
  EXPECT_EQ(capture.texts("some.module", LogLevel::WARNING),
            (std::vector<std::string>(2, "Model constant '' (m-1) is deprecated. Superseded by m-2.")));
}

// retired() builds its text from a date, while superseded() and preview() give the same wording
// from a replacement name.
TEST_F(DeprecatedTest, FactoryReasons) {
  using namespace std::chrono;
  struct Case {
    Deprecated d;
    std::string reason;
  };
  // August 1 is the case that pins the zero-padded day: it must read "August 01", not "August 1".
  const std::vector<Case> cases = {
      {Deprecated::retired("a", year{2026} / June / 15), "Retired June 15, 2026."},
      {Deprecated::retired("a", year{2026} / August / 1), "Retired August 01, 2026."},
      {Deprecated::retired("a", year{2031} / December / 31), "Retired December 31, 2031."},
      {Deprecated::superseded("a", "gemini-3.5-flash"), "Superseded by gemini-3.5-flash."},
      {Deprecated::preview("a", "gemini-3.5-flash"), "Superseded by gemini-3.5-flash."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.reason(), c.reason);
    // The value is the first factory argument unchanged; the reason never becomes part of it.
    EXPECT_EQ(c.d.value(), "a");
  }
}

TEST_F(DeprecatedTest, ConstantTablesAsPublished) {
  // Deprecated rows: class, constant, value, reason tail.
  struct Row {
    // Points at the constant itself, so building the table does not read it and logs nothing.
    const DeprecatedModelName* constant;
    std::string name, value, reason;
  };
  const std::vector<Row> rows = {
      {&lm::AnthropicLM::CLAUDE_OPUS_4_1, "AnthropicLM.CLAUDE_OPUS_4_1", "claude-opus-4-1",
       "Retired August 01, 2026."},
      {&lm::GoogleLM::GEMINI_3_FLASH, "GoogleLM.GEMINI_3_FLASH", "gemini-3-flash-preview",
       "Superseded by gemini-3.5-flash."},
      {&lm::GoogleLM::GEMINI_3_1_FLASH_LITE, "GoogleLM.GEMINI_3_1_FLASH_LITE",
       "gemini-3.1-flash-lite-preview", "Superseded by gemini-3.5-flash-lite."},
      {&lm::XAILM::GROK_IMAGINE_IMAGE_PRO_IMAGE, "XAILM.GROK_IMAGINE_IMAGE_PRO_IMAGE",
       "grok-imagine-image-pro", "Superseded by grok-imagine-image."},
      {&em::JinaEM::JINA_EMBEDDINGS_V3, "JinaEM.JINA_EMBEDDINGS_V3", "jina-embeddings-v3",
       "Superseded by jina-embeddings-v5-text-small."},
      {&em::JinaEM::JINA_EMBEDDINGS_V2_BASE_CODE, "JinaEM.JINA_EMBEDDINGS_V2_BASE_CODE",
       "jina-embeddings-v2-base-code", "Superseded by jina-embeddings-v5-text-small."},
      {&em::OpenAIEM::TEXT_EMBEDDING_ADA_002, "OpenAIEM.TEXT_EMBEDDING_ADA_002",
       "text-embedding-ada-002", "Superseded by text-embedding-3-small."},
      {&em::VoyageEM::VOYAGE_CODE_2, "VoyageEM.VOYAGE_CODE_2", "voyage-code-2",
       "Superseded by voyage-code-3."},
  };
  // Goes through descriptor() instead of reading the constant. These reads must not warn, since
  // the last check of this test expects an empty log.
  for (const auto& r : rows) {
    EXPECT_EQ(r.constant->descriptor().name(), r.name);
    EXPECT_EQ(r.constant->descriptor().value(), r.value);
    EXPECT_EQ(r.constant->descriptor().reason(), r.reason);
  }

  // Names without a deprecation compare directly with their literals and, in the last case,
  // convert to std::string.
  EXPECT_EQ(lm::GoogleLM::GEMINI_3_1_PRO, "gemini-3.1-pro-preview");
  EXPECT_EQ(lm::SeaLionLM::QWEN_SEA_LION_V4_5_27B_IT, "aisingapore/Qwen-SEA-LION-v4.5-27B-IT");
  EXPECT_EQ(em::TwelveLabsEM::MARENGO_3_0, "marengo3.0");
  EXPECT_EQ(em::CohereEM::EMBED_V4_0, "embed-v4.0");
  EXPECT_EQ(em::VoyageEM::VOYAGE_LAW_2, "voyage-law-2");
  const std::string plain = lm::OpenAILM::GPT_5_3_CHAT;
  EXPECT_EQ(plain, "gpt-5.3-chat-latest");

  struct Count {
    std::size_t got, want;
  };
  // The sizes of the name tables guard against a constant that is added or removed without its
  // table. Update the number here together with the class.
  for (const auto& c : std::vector<Count>{{std::size(lm::AnthropicLM::CONSTANT_NAMES), 14},
                                          {std::size(lm::DeepSeekLM::CONSTANT_NAMES), 2},
                                          {std::size(lm::GoogleLM::CONSTANT_NAMES), 10},
                                          {std::size(lm::OpenAILM::CONSTANT_NAMES), 40},
                                          {std::size(lm::SeaLionLM::CONSTANT_NAMES), 6},
                                          {std::size(lm::XAILM::CONSTANT_NAMES), 15},
                                          {std::size(em::CohereEM::CONSTANT_NAMES), 5},
                                          {std::size(em::GoogleEM::CONSTANT_NAMES), 5},
                                          {std::size(em::JinaEM::CONSTANT_NAMES), 14},
                                          {std::size(em::OpenAIEM::CONSTANT_NAMES), 3},
                                          {std::size(em::TwelveLabsEM::CONSTANT_NAMES), 1},
                                          {std::size(em::VoyageEM::CONSTANT_NAMES), 12}}) {
    EXPECT_EQ(c.got, c.want);
  }
  // Pins order as well as size, and shows that deprecated constants are listed too: this one also
  // appears in the rows above.
  EXPECT_EQ(lm::XAILM::CONSTANT_NAMES[4], "GROK_IMAGINE_IMAGE_PRO_IMAGE");
  // Reading plain constants never logs.
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace qorv_inference::model
