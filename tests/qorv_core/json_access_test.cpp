#include "qorv_core/json_access.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace json_access_test {
namespace {

using qorv_core::Json;

TEST(JsonAccess, TruthinessFollowsPython) {
  struct Case {
    Json value;
    bool truthy;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-1, true},
      {0u, false},
      {7u, true},
      {0.0, false},
      {0.5, true},
      {"", false},
      {"0", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {Json{{"a", nullptr}}, true},
      {Json::binary({}), false},
      {Json::binary({1}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qorv_core::json_truthy(c.value), c.truthy) << c.value.dump();
}

TEST(JsonAccess, MemberOfAnythingNeverThrows) {
  const Json record = {{"a", 1}, {"n", nullptr}};
  EXPECT_EQ(qorv_core::json_member(record, "a"), 1);
  EXPECT_TRUE(qorv_core::json_member(record, "n").is_null());
  EXPECT_TRUE(qorv_core::json_member(record, "missing").is_null());
  EXPECT_TRUE(qorv_core::json_member(Json::array({1}), "a").is_null());
  EXPECT_TRUE(qorv_core::json_member(Json("text"), "a").is_null());
  EXPECT_TRUE(qorv_core::json_member(qorv_core::json_member(record, "missing"), "a").is_null());
}

// A member present as null is found; a missing one, or one of a non-object, is not.
TEST(JsonAccess, FindTellsANullMemberFromAMissingOne) {
  const Json record = {{"a", 1}, {"n", nullptr}};
  ASSERT_NE(qorv_core::json_find(record, "a"), nullptr);
  EXPECT_EQ(*qorv_core::json_find(record, "a"), 1);
  ASSERT_NE(qorv_core::json_find(record, "n"), nullptr);
  EXPECT_TRUE(qorv_core::json_find(record, "n")->is_null());
  EXPECT_EQ(qorv_core::json_find(record, "missing"), nullptr);
  EXPECT_EQ(qorv_core::json_find(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(qorv_core::json_find(Json(nullptr), "a"), nullptr);
}

}  // namespace
}  // namespace json_access_test
