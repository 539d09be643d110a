#include "qorv_inference/utils/openai.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/utils/openrouter.hpp"

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;

TEST(CoerceOpenAIStatusCode, Table) {
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
      {429, 429},
      {"429", 429},
      {-1, -1},
      {true, std::nullopt},
      {false, std::nullopt},
      {"42a9", std::nullopt},
      {"", std::nullopt},
      {" 429", std::nullopt},
      {429.0, std::nullopt},
      {nullptr, std::nullopt},
      {"99999999999999999999999", std::nullopt}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(coerce_openai_status_code(value), want) << value.dump();
  }
}

TEST(BuildOpenAIEmbeddedError, MessageCodeAndStatus) {
  auto e = build_openai_embedded_error(nullptr, "429");
  EXPECT_STREQ(e.what(), "The model provider reported an error in the response.");
  EXPECT_EQ(e.code(), "429");
  EXPECT_EQ(e.status_code(), 429);
  EXPECT_EQ(build_openai_embedded_error("m", "bad", 503).status_code(), 503);
  EXPECT_EQ(build_openai_embedded_error("m", "bad").status_code(), std::nullopt);
  EXPECT_EQ(build_openai_embedded_error("m", 500, 0).status_code(), 500);
  const Json body = {{"message", "m"}, {"code", "x"}, {"metadata", {{"a", 1}}}};
  EXPECT_EQ(build_openai_embedded_error("", "x", nullptr, body).body(), body);
  EXPECT_STREQ(build_openai_embedded_error("", "x").what(),
               "The model provider reported an error in the response.");
}

TEST(GetOpenAIModelIdPath, DefaultEndpointHasNoPath) {
  EXPECT_EQ(get_openai_model_id_path("https://api.openai.com/v1"), std::nullopt);
  EXPECT_EQ(get_openai_model_id_path("https://api.openai.com/v1///"), std::nullopt);
  EXPECT_EQ(get_openai_model_id_path("HTTPS://API.OPENAI.COM/V1"), "HTTPS://API.OPENAI.COM/V1");
  EXPECT_EQ(get_openai_model_id_path("http://localhost:8000/v1/"), "http://localhost:8000/v1/");
}

TEST(BuildOpenRouterProviderConfig, Forms) {
  EXPECT_EQ(build_openrouter_provider_config(std::nullopt), std::nullopt);
  EXPECT_EQ(build_openrouter_provider_config(Json("anthropic")), (Json{{"order", {"anthropic"}}}));
  EXPECT_EQ(build_openrouter_provider_config(Json({"a", "b"})), (Json{{"order", {"a", "b"}}}));
  const Json advanced = {{"order", {"a"}}, {"allow_fallbacks", false}};
  EXPECT_EQ(build_openrouter_provider_config(std::optional<Json>(std::in_place, advanced)),
            advanced);
}

}  // namespace
}  // namespace qorv_inference::utils
