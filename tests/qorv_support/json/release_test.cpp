#include "qorv_support/json/release.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qorv_support/json/reader.hpp"

namespace qorv_support::json {
namespace {

// Under the sanitizer build a leak, a double free or a stack overflow fails these.
TEST(Release, LeavesNullAndFreesEveryPart) {
  const std::string long_text(100, 'x');
  Json cases[] = {
      loads(R"({"a": [1, {"b": ["x", {"c": null}], "d": {}}, []], "e": ")" + long_text + R"("})"),
      Json::array(),
      Json::object(),
      Json(long_text),
      Json(3.5),
      Json(),
  };
  for (Json& value : cases) {
    release(value);
    EXPECT_TRUE(value.is_null());
  }
}

TEST(Release, DeeperThanItsBoundIsLeftToTheDestructor) {
  // Nested far past the bound of the bottom-up walk, objects and arrays in turn.
  Json root = Json::array();
  Json* at = &root;
  for (int i = 0; i < 200000; ++i) {
    if (i % 2 == 0) {
      at->push_back(Json::object());
      at = &at->back();
    } else {
      (*at)["k" + std::to_string(i)] = Json::array();
      at = &(*at)["k" + std::to_string(i)];
    }
  }
  at->push_back(std::string(64, 'y'));
  release(root);
  EXPECT_TRUE(root.is_null());
}

}  // namespace
}  // namespace qorv_support::json
