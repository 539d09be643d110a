/*
 * Checks the configuration records: their defaults, reading from JSON, writing back and the
 * refusal of bad input. Tests mainly compare fields and JSON for accepted input, and for refused
 * input the message that rejection() returns. The records differ in strictness: ThinkingConfig
 * refuses unknown keys, while the other three configurations ignore them. Prompt names are trimmed
 * when they are built, so the configuration that holds them stores and writes the trimmed text.
 */
#include "qorv_inference/schema/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::schema {
namespace config_test {

using ::testing::HasSubstr;

// Returns the message of a ValueError or TypeError. Input that is accepted gives "(accepted)",
// which contains none of the expected texts, so a missing refusal fails the match and is visible
// in the output. Other exceptions escape and fail the test.
template <typename Record>
std::string rejection(const Json& j) {
  try {
    (void)Record::from_json(j);
  } catch (const qorv_core::ValueError& e) {
    return e.message();
  } catch (const qorv_core::TypeError& e) {
    return e.message();
  }
  return "(accepted)";
}

TEST(ThinkingConfig, DefaultsAndMappingForm) {
  ThinkingConfig a, b;
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.effort);
  EXPECT_EQ(a.kwargs, Json::object());
  a.kwargs["budget_tokens"] = 1024;
  EXPECT_EQ(b.kwargs, Json::object());  // every record has its own mapping

  // A single space is a valid effort; only the empty string is refused, as the next test shows.
  auto parsed = ThinkingConfig::from_json(
      Json{{"enabled", false}, {"effort", " "}, {"kwargs", {{"budget_tokens", 2048}}}});
  EXPECT_FALSE(parsed.enabled);
  EXPECT_EQ(parsed.effort, " ");  // not stripped
  EXPECT_EQ(Json(parsed),
            (Json{{"enabled", false}, {"effort", " "}, {"kwargs", {{"budget_tokens", 2048}}}}));
  EXPECT_EQ(Json(ThinkingConfig::from_json(Json(parsed))), Json(parsed));
}

TEST(ThinkingConfig, Rejections) {
  struct Case {
    Json input;
    const char* names;
  };
  // The message must name the offending field in quotes, so a refusal for some other reason does
  // not pass.
  const std::vector<Case> cases = {
      {{{"effort", ""}}, "'effort'"},
      {{{"budget", 1}}, "'budget'"},  // unknown fields are refused
      {{{"enabled", "yes"}}, "'enabled'"},
      {{{"effort", 3}}, "'effort'"},
      {{{"kwargs", Json::array()}}, "'kwargs'"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(rejection<ThinkingConfig>(c.input), HasSubstr(c.names)) << c.input.dump();
  }
  // Input that is not an object has no field to blame, so the message names the record.
  EXPECT_THAT(rejection<ThinkingConfig>(Json::array()), HasSubstr("ThinkingConfig"));
}

TEST(TruncationConfig, RequiredLengthSideAndUnknownFields) {
  EXPECT_THAT(rejection<TruncationConfig>(Json::object()), HasSubstr("'max_length'"));
  EXPECT_THAT(rejection<TruncationConfig>({{"max_length", 0}}), HasSubstr("at least 1"));
  EXPECT_THAT(rejection<TruncationConfig>({{"max_length", 2.5}}), HasSubstr("'max_length'"));
  // A boolean is not taken as the number 1.
  EXPECT_THAT(rejection<TruncationConfig>({{"max_length", true}}), HasSubstr("'max_length'"));
  EXPECT_THAT(rejection<TruncationConfig>({{"max_length", 5}, {"truncate_side", "MIDDLE"}}),
              HasSubstr("'truncate_side'"));
  // The struct can be built without a length, so validate() has to catch that.
  EXPECT_THROW(TruncationConfig{}.validate(), qorv_core::ValueError);

  auto plain = TruncationConfig::from_json({{"max_length", 10}, {"extra", 1}});
  EXPECT_EQ(plain.max_length, 10);
  // An absent side becomes RIGHT, while the explicit null below stays none and is written back as
  // null.
  EXPECT_EQ(plain.truncate_side, TruncateSide::RIGHT);
  // 10.0 has no fraction and is stored as the integer 10, whereas 2.5 is refused above.
  auto none = TruncationConfig::from_json({{"max_length", 10.0}, {"truncate_side", nullptr}});
  EXPECT_EQ(none.max_length, 10);
  EXPECT_FALSE(none.truncate_side);  // kept as none; RIGHT applies where truncating
  EXPECT_EQ(Json(none), (Json{{"max_length", 10}, {"truncate_side", nullptr}}));
  auto left = TruncationConfig::from_json({{"max_length", 3}, {"truncate_side", "LEFT"}});
  EXPECT_EQ(Json(left), (Json{{"max_length", 3}, {"truncate_side", "LEFT"}}));
}

TEST(AutoUploadConfig, DefaultsBoundsAndUnknownFields) {
  auto defaults = AutoUploadConfig::from_json({{"unknown", "ignored"}});
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.max_concurrency, 8);
  EXPECT_EQ(Json(defaults), (Json{{"enabled", true}, {"max_concurrency", 8}}));
  EXPECT_THAT(rejection<AutoUploadConfig>({{"max_concurrency", 0}}),
              HasSubstr("'max_concurrency'"));
  // The smallest accepted value; 0, just below it, is refused above.
  EXPECT_EQ(AutoUploadConfig::from_json({{"max_concurrency", 1}}).max_concurrency, 1);
}

}  // namespace config_test
}  // namespace qorv_inference::schema

namespace qorv_inference::schema {
namespace config_test {

TEST(PromptBuilderName, StrippedThenNonEmpty) {
  // Whitespace is cut at both ends only, so the blank inside "two words" stays.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"concise", "concise"},
      {"  concise ", "concise"},
      {"\t two words\n", "two words"},
      {"\xc2\xa0nbsp\xe3\x80\x80", "nbsp"},  // U+00A0 and U+3000 are whitespace too
  };
  for (const auto& [input, stored] : accepted) EXPECT_EQ(PromptBuilderName(input).str(), stored);
  // Trimming comes before the test for emptiness, so text made only of whitespace is refused. The
  // control character 0x1f counts as whitespace too.
  for (const char* input : {"", "   ", "\n\t", "\x1f"}) {
    EXPECT_THROW(PromptBuilderName{input}, qorv_core::ValueError) << input;
  }
}

TEST(PromptSelectionConfig, MappingFormAndValidation) {
  // Every prompt name goes through the trimming: " short " is stored as "short" and written back
  // that way.
  auto config = PromptSelectionConfig::from_json({
      {"model_id_prompt_names", {{"openai/gpt-5", " short "}, {"anthropic/claude", "long"}}},
      {"provider_prompt_names", {{"openai", "p"}}},
      {"default_prompt_name", " fallback "},
      {"ignored", true},
  });
  EXPECT_EQ(config.model_id_prompt_names.at("openai/gpt-5").str(), "short");
  // Provider keys are text in JSON but ModelProvider values in the map, and are turned back into
  // text on writing.
  EXPECT_EQ(config.provider_prompt_names.at(ModelProvider::OPENAI).str(), "p");
  EXPECT_EQ(config.default_prompt_name->str(), "fallback");
  EXPECT_EQ(
      Json(config),
      (Json{
          {"model_id_prompt_names", {{"openai/gpt-5", "short"}, {"anthropic/claude", "long"}}},
          {"provider_prompt_names", {{"openai", "p"}}},
          {"default_prompt_name", "fallback"},
      }));

  // An empty configuration still writes all three keys, with null for the unset default name.
  EXPECT_EQ(Json(PromptSelectionConfig{}), (Json{{"model_id_prompt_names", Json::object()},
                                                 {"provider_prompt_names", Json::object()},
                                                 {"default_prompt_name", nullptr}}));
  // The value "p" is valid here; it is the key, which names no known provider, that is refused.
  EXPECT_THAT(rejection<PromptSelectionConfig>({{"provider_prompt_names", {{"nope", "p"}}}}),
              HasSubstr("'provider_prompt_names'"));
  EXPECT_THAT(rejection<PromptSelectionConfig>({{"default_prompt_name", "   "}}),
              HasSubstr("'default_prompt_name'"));
  // For a map entry the error path ends with the entry's key, here m.
  EXPECT_THAT(rejection<PromptSelectionConfig>({{"model_id_prompt_names", {{"m", 3}}}}),
              HasSubstr("'model_id_prompt_names.m'"));
}

}  // namespace config_test
}  // namespace qorv_inference::schema
