#include "qorv_inference/constants.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/context_window.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "tests/testing/paths.hpp"

namespace qorv_inference {
namespace constants_test {

using qorv_core::Json;

TEST(Constants, KeyExtractorMatchesPython) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/schema/key_extractor.json");
  for (const auto& row : Json::parse(in)) {
    const std::string text = row["text"];
    EXPECT_EQ(constants::KEY_EXTRACTOR_REGEX.findall(text),
              row["keys"].get<std::vector<std::string>>())
        << text;
  }
}

TEST(Constants, DocumentTypesAreTopLevelTypes) {
  EXPECT_TRUE(constants::is_document_mime_type("application/pdf"));
  EXPECT_TRUE(constants::is_document_mime_type("text/plain"));
  EXPECT_FALSE(constants::is_document_mime_type("image/png"));
  EXPECT_FALSE(constants::is_document_mime_type("applications/x"));
  EXPECT_EQ(constants::OPENAI_DEFAULT_URL, "https://api.openai.com/v1");
}

TEST(ContextWindow, LimitsAreAbsentOrNonNegativeIntegers) {
  using schema::ContextWindow;
  EXPECT_EQ(Json::object().get<ContextWindow>(), ContextWindow{});
  EXPECT_EQ(Json::parse(R"({"max_input_tokens": 0, "max_output_tokens": 0})").get<ContextWindow>(),
            (ContextWindow{0, 0}));
  for (const char* bad : {R"({"max_input_tokens": -1})", R"({"max_output_tokens": 1.5})",
                          R"({"max_output_tokens": true})", R"({"max_input_tokens": "3"})"}) {
    EXPECT_THROW(Json::parse(bad).get<ContextWindow>(), qorv_core::ValueError) << bad;
  }
  EXPECT_THROW((ContextWindow{std::nullopt, -1}).validate(), qorv_core::ValueError);
  EXPECT_EQ(Json(ContextWindow{5, std::nullopt}).dump(),
            R"({"max_input_tokens":5,"max_output_tokens":null})");
}

TEST(OTelProvider, LookupFallsBackToTheProviderValue) {
  using schema::ModelProvider;
  using schema::otel_provider_name;
  EXPECT_EQ(otel_provider_name(ModelProvider::AZURE_OPENAI), "azure.ai.openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::OPENAI_CHAT_COMPLETIONS), "openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::OPENAI), "openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::ANTHROPIC), "anthropic");
  EXPECT_EQ(otel_provider_name(ModelProvider::XAI), "x_ai");
  EXPECT_EQ(otel_provider_name("bedrock"), "aws.bedrock");
}

}  // namespace constants_test
}  // namespace qorv_inference
