#include "qorv_inference/schema/type_alias.hpp"

#include <gtest/gtest.h>

#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace type_alias_test {

using qorv_core::Json;
using testing::error_of;
using testing::png;
using testing::uploaded;

TEST(DMValue, LeavesKeepTheirKind) {
  struct Case {
    DMValue value;
    std::size_t index;  // in DMValue::Storage
    std::string repr;
  };
  const auto image = png();
  const std::vector<Case> cases = {
      {nullptr, 0, "None"},
      {true, 1, "True"},
      {3, 2, "3"},
      {2.5, 3, "2.5"},
      {2.0, 3, "2.0"},
      {"abc", 4, "'abc'"},
      {image, 5, image->repr()},
      {DMObject{}, 6, "{}"},
      {DMList{}, 7, "[]"},
      {DMObject{{"a", DMList{DMObject{{"b", nullptr}}}}}, 6, "{'a': [{'b': None}]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.storage().index(), c.index) << c.repr;
    EXPECT_EQ(c.value.repr(), c.repr);
  }
  EXPECT_NE(DMValue(true), DMValue(1));
  EXPECT_NE(DMValue(3), DMValue(3.0));
  EXPECT_EQ(DMValue(uploaded()).get<AttachmentPtr>()->kind(), attachment::AttachmentKind::UPLOADED);
  EXPECT_EQ(DMValue(testing::at_url()).get<AttachmentPtr>()->kind(),
            attachment::AttachmentKind::URL);
}

TEST(DMValue, JsonTreesValidateAndRoundTrip) {
  const Json tree = Json::parse(R"({"flag": true, "n": 3, "x": 2.5, "s": "abc", "none": null,
                                    "list": [1, [2, {"deep": false}]], "empty": {}})");
  const auto v = DMValue::from_json(tree);
  const auto& obj = v.get<DMObject>();
  EXPECT_TRUE(obj.at("flag").is<bool>());
  EXPECT_TRUE(obj.at("n").is<std::int64_t>());
  EXPECT_TRUE(obj.at("x").is<double>());
  EXPECT_TRUE(obj.at("s").is<std::string>());
  EXPECT_TRUE(obj.at("none").is<std::nullptr_t>());
  EXPECT_EQ(v.to_json(), tree);
  EXPECT_EQ(Json(v).dump(), tree.dump());

  EXPECT_EQ(error_of([] {
              DMValue::from_json(Json{{"a", {Json::binary({1, 2})}}});
            }),
            "ValueError: DMValue.a.0: Input should be a valid decision value, got raw bytes");
  EXPECT_EQ(error_of([] { DMValue::from_json(Json(UINT64_MAX)); }),
            "ValueError: DMValue: integer out of range, got 18446744073709551615");
  const DMValue with_image = DMList{png()};
  EXPECT_EQ(with_image.to_json()[0], png()->to_json());
}

TEST(EMContent, TuplesAreOneMixedContent) {
  const EMContent text = std::string("hi");
  const EMContent one_member = std::vector<EMContentPart>{std::string("hi")};
  EXPECT_EQ(text.index(), 0u);
  EXPECT_EQ(one_member.index(), 2u);
  const EMContent mixed = std::vector<EMContentPart>{std::string("caption"), uploaded()};
  EXPECT_EQ(std::get<2>(mixed).size(), 2u);
  const EMContent file = AttachmentPtr(testing::at_url());
  EXPECT_EQ(file.index(), 1u);
  const EMContent url_member = std::vector<EMContentPart>{AttachmentPtr(testing::at_url())};
  EXPECT_EQ(url_member.index(), 2u);
  // A tuple inside a tuple has no form.
  static_assert(!std::is_constructible_v<EMContentPart, std::vector<EMContentPart>>);
  const Vector v{0.5, -1.0};
  EXPECT_EQ(v.size(), 2u);
}

}  // namespace type_alias_test
}  // namespace qorv_inference::schema
