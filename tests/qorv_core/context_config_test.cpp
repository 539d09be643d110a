/*
 * Checks how ContextConfig turns a JSON object into prompt text: metadata is first narrowed to
 * metadata_keys, then the template's placeholders are filled in. It also covers inputs that yield
 * no text or an error, and the JSON form of the config itself.
 */
#include "qorv_core/context_config.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {
namespace {

TEST(ContextConfig, RendersTheTemplate) {
  const Json values = Json::parse(
      R"({"filename": "a.pdf", "url": "https://x/é", "metadata": {"b": 1, "a": "z", "c": null}})");
  struct Case {
    ContextConfig config;
    std::optional<std::string> expected;
  };
  // Selected keys keep the order of the source mapping, not that of the list: c, a, missing gives
  // a, then c, and the absent key is skipped. Unset metadata_keys keeps all, while an empty list
  // keeps none. An unknown placeholder such as {mime_type} becomes empty text, and doubled braces
  // give single ones.
  const Case cases[] = {
      {{},
       R"({"filename": "a.pdf", "url": "https://x/é", "metadata": {"b": 1, "a": "z", "c": null}})"},
      {{.metadata_keys = std::vector<std::string>{"c", "a", "missing"}},
       R"({"filename": "a.pdf", "url": "https://x/é", "metadata": {"a": "z", "c": null}})"},
      {{.metadata_keys = std::vector<std::string>{}, .template_ = "{metadata_json}"}, "{}"},
      {{.template_ = "File {filename} ({mime_type}) {{literal}}: {metadata_json}"},
       R"(File a.pdf () {literal}: {"b": 1, "a": "z", "c": null})"},
      {{.template_ = ""}, ""},
      {{.template_ = "{metadata}"}, "{'b': 1, 'a': 'z', 'c': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.render(values), c.expected) << c.config.template_;
}

TEST(ContextConfig, NothingSelectedRendersNone) {
  EXPECT_EQ(ContextConfig{}.render(Json::object()), std::nullopt);
  // An empty object gives no value even for an empty template, whereas the same template with
  // values gives an empty string.
  EXPECT_EQ(ContextConfig{.template_ = ""}.render(Json::object()), std::nullopt);
  EXPECT_THROW(ContextConfig{}.render(Json::array()), TypeError);
  EXPECT_THROW(ContextConfig{.template_ = "{x"}.render(Json{{"x", 1}}), ValueError);
  EXPECT_THROW(ContextConfig{.template_ = "x}"}.render(Json{{"x", 1}}), ValueError);
}

TEST(ContextConfig, MappingForm) {
  const ContextConfig c =
      Json::parse(R"({"metadata_keys": ["k"], "template": "T"})").get<ContextConfig>();
  EXPECT_EQ(c.metadata_keys, std::vector<std::string>{"k"});
  EXPECT_EQ(c.template_, "T");
  EXPECT_EQ(Json(ContextConfig{}).dump(), R"({"metadata_keys":null,"template":"{context_json}"})");
  EXPECT_THROW(Json::parse(R"({"template": 3})").get<ContextConfig>(), ValueError);
}

}  // namespace
}  // namespace qorv_core
